// The ids of the resource library: dialog templates, their controls, pictures and strings.
// Dialogs, pictures and strings are separate kinds of resource, so an id may name one of each.
#pragma once

namespace res {

// ---- dialog templates ----
constexpr int kDlgAbout = 100;
constexpr int kDlgSelectApplication = 129;   // wizard page 1
constexpr int kDlgScanApplication = 130;     // wizard page 2
constexpr int kDlgActionList = 132;
constexpr int kDlgPostOperation = 135;       // wizard page 5
constexpr int kDlgDriveSelect = 136;
constexpr int kDlgPerformMove = 137;         // wizard page 4
constexpr int kDlgPreOperation = 142;        // wizard page 3

// ---- controls ----
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
// page 1
constexpr int kTreeNameSpace = 1001;
constexpr int kEditPath = 1015;
constexpr int kPlaceStepList = 1021;
constexpr int kButtonDrives = 1022;
// page 2 (and page 4's bar)
constexpr int kTreeScanned = 1000;
constexpr int kProgressBar = 1002;
constexpr int kButtonCancelScan = 1003;
constexpr int kStatusScan = 1004;
// page 3
constexpr int kButtonBrowse = 1005;
constexpr int kEditDestination = 1006;
constexpr int kTextSpaceNeeded = 1011;
constexpr int kButtonDetails = 1012;
constexpr int kTextFolder = 1029;
// page 4
constexpr int kStatusMove = 1008;
// page 5
constexpr int kTreeMoved = 1000;
constexpr int kTextSpaceMoved = 1013;
constexpr int kTextMovedTo = 1017;
// drive dialog
constexpr int kListDrives = 1013;
constexpr int kButtonDefault = 1025;
// action-list viewer
constexpr int kListActions = 1026;

// ---- pictures ----
constexpr int kIconProgram = 128;
constexpr int kBmpStepHeading = 132;
constexpr int kBmpStepCurrent = 134;
constexpr int kBmpStepDone = 135;
constexpr int kIconStartMenu = 141;
constexpr int kIconDrives = 142;

// ---- strings ----
constexpr int kStrTitle = 0xE000;
// page 1's tree and edit
constexpr int kStrStartMenu = 1000;
constexpr int kStrDesktop = 1001;
constexpr int kStrDrives = 1002;
constexpr int kStrCommonStartMenu = 1003;
constexpr int kStrCommonDesktop = 1004;
constexpr int kStrTopItem = 1005;
constexpr int kStrPickApplication = 1006;
constexpr int kStrScanning = 1007;
constexpr int kStrBrowseTitle = 1008;
constexpr int kStrMoveButton = 1105;
// page 3's checks and texts
constexpr int kStrSameFolder = 1200;
constexpr int kStrMoveThere = 1201;
constexpr int kStrCreateFolder = 1202;
constexpr int kStrCreateFolderTitle = 1203;
constexpr int kStrDriveRoot = 1204;
constexpr int kStrSeveralFolders = 1205;
constexpr int kStrFolderExists = 1206;
constexpr int kStrSpaceNeeded = 1207;
constexpr int kStrSpaceMoved = 1208;
constexpr int kStrLowSpace = 1209;
constexpr int kStrNotReady = 1210;
constexpr int kStrScanNotStarted = 1211;
constexpr int kStrMoveNotStarted = 1212;
constexpr int kStrNoDatabaseClass = 1213;
constexpr int kStrDatabaseInitFailed = 1214;
constexpr int kStrInsideFolder = 1215;
constexpr int kStrHoldsFolder = 1216;
constexpr int kStrNotPutBack = 1217;
constexpr int kStrCopyStays = 1218;
// the viewer's rows: planned mode 1300 + 2 * (code - 1), results mode one more; 1314 other
constexpr int kStrRowMoveFile = 1300;
constexpr int kStrRowOther = 1314;
// status lines
constexpr int kStrExamining = 1315;
constexpr int kStrGathering = 1316;
constexpr int kStrSearchingShortcuts = 1317;
constexpr int kStrListing = 1318;
constexpr int kStrPurging = 1319;
constexpr int kStrResolving = 1321;
constexpr int kStrWindowsIni = 1322;
constexpr int kStrRegistry = 1323;
constexpr int kStrMovingFile = 1324;
constexpr int kStrRemovingFolder = 1325;
constexpr int kStrFixingShortcut = 1326;
constexpr int kStrFixingRegistry = 1327;
constexpr int kStrFixingWindowsFiles = 1328;
constexpr int kStrCreatingFolder = 1329;
constexpr int kStrFixingIni = 1330;
constexpr int kStrFixingText = 1331;
// the step list
constexpr int kStrStep1 = 1332;
constexpr int kStrStep2 = 1333;
constexpr int kStrStep3 = 1334;
constexpr int kStrStep1Note = 1335;
constexpr int kStrStep2Note = 1336;
constexpr int kStrStep3Note = 1337;
constexpr int kStrDriveNotScanned = 1338;
constexpr int kStrLeftOutSystem = 1339;
constexpr int kStrLeftOutModule = 1340;
constexpr int kStrLeftOutRoot = 1341;
// the wizard base: database results (1400 + the result; 1499 any other) and its buttons
constexpr int kStrDatabaseResult = 1400;
constexpr int kStrDatabaseResultOther = 1499;
constexpr int kStrBack = 1500;
constexpr int kStrNext = 1501;
constexpr int kStrCancel = 1502;
constexpr int kStrHelp = 1503;
constexpr int kStrClose = 1504;
constexpr int kStrAbout = 1505;
constexpr int kStrUpdating = 1506;

}  // namespace res
