// Engine result codes.  Every engine function returns one; 0 is success.  The texts that go
// with them live in the user interface's error-text table.
//
// Every code the engine's public headers hand out is declared here, so that a caller outside
// the engine (the windows, the mapper) takes its codes from this one header.  The codes a
// file-system engine keeps to itself stay in its folder; the windows show them by number.
#pragma once
#include <cstdint>

using KVRET = uint32_t;

constexpr KVRET KV_OK = 0;
// "This operation is not supported for the partition's file system"
constexpr KVRET ERR_NOT_SUPPORTED_FOR_FS = 1;
constexpr KVRET ERR_ILLEGAL_OPERATION = 2;
constexpr KVRET ERR_NO_MEMORY = 3;
constexpr KVRET ERR_BAD_ARGUMENT = 4;
constexpr KVRET ERR_BAD_POINTER = 6;
constexpr KVRET ERR_CANCELLED = 7;
constexpr KVRET ERR_NOT_OPEN = 20;
constexpr KVRET ERR_BAD_HANDLE = 21;
constexpr KVRET ERR_UNSUPPORTED_OS = 23;
constexpr KVRET ERR_CANNOT_LOCK = 27;
constexpr KVRET ERR_CANNOT_UNLOCK = 28;
constexpr KVRET ERR_ALREADY_LOCKED = 29;
constexpr KVRET ERR_ALREADY_UNLOCKED = 30;
constexpr KVRET ERR_MUST_REBOOT = 33;
constexpr KVRET ERR_RUNNING_FROM_PARTITION = 38;
constexpr KVRET ERR_NO_DISK_ACCESS = 40;
constexpr KVRET ERR_WRITE_PROTECTED = 41;
constexpr KVRET ERR_NOT_READY = 44;
constexpr KVRET ERR_CRC = 45;
constexpr KVRET ERR_SECTOR_NOT_FOUND = 48;
constexpr KVRET ERR_WRITE_FAULT = 49;
constexpr KVRET ERR_READ_FAULT = 50;
constexpr KVRET ERR_GENERAL_FAILURE = 51;
constexpr KVRET ERR_LOCK_VIOLATION = 53;
constexpr KVRET ERR_INTERNAL = 56;
constexpr KVRET ERR_BOOT_SECTOR_WRITE = 58;
constexpr KVRET ERR_FS_NOT_SUPPORTED = 507;       // file system not supported (yet)
// "The system refused the disk request as not valid"
constexpr KVRET ERR_BAD_OS_REQUEST = 702;
constexpr KVRET ERR_NO_PARTITION_INFO = 986;
constexpr KVRET ERR_OS_BASE = 10000;              // 10000 + n: Windows or DOS error n

// Errors, lists and the error manager.
constexpr KVRET ERR_CROSS_LINKED = 501;           // cross-linked files were found
// "The list is empty"
constexpr KVRET ERR_LIST_EMPTY = 735;
// "The list is full"
constexpr KVRET ERR_LIST_FULL = 736;
// "The list ends before its count of items"
constexpr KVRET ERR_LIST_SHORT = 737;
// "The list has no item at that place"
constexpr KVRET ERR_LIST_INDEX = 741;
// "The error limits cannot change while errors are listed"
constexpr KVRET ERR_ERRORS_LISTED = 742;
constexpr KVRET ERR_TOO_MANY_ERRORS = 983;        // "Too many errors found, process halted."
constexpr KVRET ERR_CANNOT_FIX = 990;             // "Unable to fix error #%lu."

// Codes of the library services (preferences, restart, volumes, bad sectors).
constexpr KVRET ERR_VOLUME_IN_USE = 59;           // a second volume for a record
constexpr KVRET ERR_FLOPPY_WRITE_PROTECTED = 78;   // "Floppy Write-Protected"
constexpr KVRET ERR_READ_ONLY_MEDIA = 79;          // "Read only Media"
constexpr KVRET ERR_DRIVE_READ_ONLY = 84;          // "Drive set to READ only so it can not be changed"
constexpr KVRET ERR_CANNOT_CREATE_PROCESS = 83;    // "Error trying to create a new process."
constexpr KVRET ERR_UNKNOWN_FS = 101;             // "Unknown File System"
constexpr KVRET ERR_BAD_SECTOR_IN_AREA = 122;     // a bad sector in the current or new area
constexpr KVRET ERR_INVALID_PARAMETER = 955;       // "Invalid parameter entered. ..."
constexpr KVRET ERR_CANNOT_OPEN_SCRIPT = 958;      // "Could not open script command file."
constexpr KVRET ERR_TOO_MANY_BAD_SECTORS = 1035;  // the surface test's budget is spent

// The handle of an engine error object (engine/kverror.h).
using KVERRHANDLE = uint32_t;
constexpr KVERRHANDLE KVERRHANDLE_NONE = 0;   // never handed out

// Severities of the errors the engine reports (through the error manager and the bridge).
constexpr uint32_t SEVERITY_INFO = 32;
constexpr uint32_t SEVERITY_WARNING = 64;
constexpr uint32_t SEVERITY_ERROR = 96;
constexpr uint32_t SEVERITY_CRITICAL = 128;

// Fix codes chosen through the bridge's AskFix.
constexpr int32_t KVFIX_NONE = 0;
constexpr int32_t KVFIX_APPLY = 1;
constexpr int32_t KVFIX_PICK_ITEM = 4;   // error 501: keep the item whose value came back

// Codes of the FAT engine that the other engines give too.
constexpr KVRET ERR_FAT_BOOT_SECTOR = 102;         // "Boot sector information not correct"
constexpr KVRET ERR_FAT_NOT_FOUND = 504;           // a path component or label entry is absent
constexpr KVRET ERR_FAT_INVALID_CLUSTER = 2004;    // a chain leaves the volume or loops
constexpr KVRET ERR_FAT_EA_CORRUPT = 2024;         // "The OS/2 Extended Attribute file is corrupt"

// FAT codes the core and the disk model give as well.
constexpr KVRET ERR_FAT_NO_FREE_CLUSTER = 2008;    // also: no cluster size for a FAT32-to-FAT plan
constexpr KVRET ERR_FAT_INVALID_PARAMS = 2026;     // cluster count outside its type's range

// Partition tables: reading, checking and editing them (engine/kvtable.h).
constexpr KVRET ERR_TABLE_BAD = 100;
constexpr KVRET ERR_NO_SECTORS = 104;
constexpr KVRET ERR_WRONG_BOUNDARY = 105;
constexpr KVRET ERR_NOT_SECTOR_ONE = 106;
constexpr KVRET ERR_BEGINS_AFTER_DISK = 107;
constexpr KVRET ERR_NOT_CYLINDER_END = 108;
constexpr KVRET ERR_ENDS_AFTER_DISK = 109;
constexpr KVRET ERR_SIZE_INCONSISTENT = 110;
constexpr KVRET ERR_OVERLAP = 113;
constexpr KVRET ERR_LOGICAL_NOT_AFTER_EPBR = 114;
constexpr KVRET ERR_BEGIN_START_INCONSISTENT = 116;
constexpr KVRET ERR_FORMATTED_SINCE_START = 119;
constexpr KVRET ERR_CHAIN_INCOMPATIBLE = 120;
constexpr KVRET ERR_MBR_UNREADABLE = 121;
// "The disk has no extended partition for the logical partition"
constexpr KVRET ERR_NO_EXTENDED_RECORD = 716;
// "Not enough memory for a sector buffer"
constexpr KVRET ERR_NO_SECTOR_BUFFER = 715;
// "The logical partition cannot grow: its link in the extended partition's chain does not lie
// right before it"
constexpr KVRET ERR_GROW_LINK_NOT_BEFORE = 704;
// "The logical partition cannot shrink: its link in the extended partition's chain does not lie
// right before it"
constexpr KVRET ERR_SHRINK_LINK_NOT_BEFORE = 705;
// "The record given is not a copy of a partition record"
constexpr KVRET ERR_NOT_A_SNAPSHOT = 707;
// "The partition table cannot take the change there: the place is not free space, or an EPBR
// link would lie outside the extended partition"
constexpr KVRET ERR_EPBR_LINK_POSITION = 708;
// "The extended partition's chain holds something other than an EPBR link after a logical
// partition"
constexpr KVRET ERR_UNEXPECTED_AFTER_LOGICAL = 709;
// "The partition table has no free entry: a disk holds at most four primary and extended
// partitions"
constexpr KVRET ERR_NO_MBR_SLOT = 718;
constexpr KVRET ERR_RESIZE_TOO_LARGE = 719;
constexpr KVRET ERR_RESIZE_NOT_ALIGNED = 720;

// Move, resize and copy (engine/kvmove.h).
// "As specified, the operation does not change the partition"
constexpr KVRET ERR_NO_CHANGE = 508;
// "The copy operation failed because the free space is too small"
constexpr KVRET ERR_COPY_NO_ROOM = 123;
// "The copy failed because the copy could not be created"
constexpr KVRET ERR_COPY_NOT_CREATED = 124;
// "Unable to copy the extended since one already exists"
constexpr KVRET ERR_SECOND_EXTENDED = 126;
// "%lu sectors could not be carried to the new place; their contents are lost"
// (parameter: the count).  Reported through the error manager and returned by a move or copy
// that ran to its end past sectors it could not read or write.  The error reported names the
// files and folders whose data was lost in text parameters after the count (kvErrorTexts,
// engine/kverror.h): each one's path from the root, with one of the values below.
constexpr KVRET ERR_SECTORS_LOST = 127;
constexpr uint32_t LOST_DATA_FILE = 0;
constexpr uint32_t LOST_DATA_FOLDER = 1;   // its entries, and with them everything in it

// Refusals of the API's operations that change a partition, before anything is written.
// "The partition is marked as being changed by an operation that was interrupted; nothing is
// written to it until that operation is finished or undone"
constexpr KVRET ERR_PARTITION_MARKED = 140;
// "This operation is not available for the partition as it is now"
constexpr KVRET ERR_NOT_OFFERED = 141;
// "The partition's type has no hidden form, so the partition cannot be hidden"
constexpr KVRET ERR_NO_HIDDEN_TYPE = 142;
// "Only a primary partition can be made active"
constexpr KVRET ERR_ACTIVE_NOT_PRIMARY = 143;

// Create (engine/kvcreate.h).
// A create in a record that is not free space.
constexpr KVRET ERR_CREATE_NOT_FREE_SPACE = 708;
// "There is no room for the new partition there, or the disk already has an extended partition"
constexpr KVRET ERR_CREATE_NO_ROOM = 717;

// The check (engine/enapi.h).
// "Partition contains open files so partition cannot be locked. Check will continue."
constexpr KVRET ERR_CHECK_NOT_LOCKED = 993;

// The batch file, its reading and its execution (engine/batch/).
constexpr KVRET ERR_BATCH_CREATE = 600;           // "Error trying to create batch file"
constexpr KVRET ERR_BATCH_WRITE = 601;            // "Error trying to write batch file"
constexpr KVRET ERR_BATCH_NOT_FOUND = 602;        // "Batch file not found"
constexpr KVRET ERR_BATCH_UNKNOWN = 603;          // "Unknown batch operation"
constexpr KVRET ERR_BATCH_PARSE_TESSELOR = 610;
constexpr KVRET ERR_BATCH_PARSE_DISK_CONFIG = 611;
constexpr KVRET ERR_BATCH_PARSE_CREATE = 612;
constexpr KVRET ERR_BATCH_PARSE_DELETE = 613;
constexpr KVRET ERR_BATCH_PARSE_ADJUST = 614;
constexpr KVRET ERR_BATCH_PARSE_FAT_ADJUST = 615;
constexpr KVRET ERR_BATCH_PARSE_LABEL = 616;
constexpr KVRET ERR_BATCH_PARSE_HIDE = 617;
constexpr KVRET ERR_BATCH_PARSE_SET_ACTIVE = 618;
constexpr KVRET ERR_BATCH_PARSE_FORMAT = 619;
constexpr KVRET ERR_BATCH_PARSE_COPY = 620;
constexpr KVRET ERR_BATCH_PARSE_CONVERT = 621;
constexpr KVRET ERR_BATCH_PARSE_RETEST = 622;
constexpr KVRET ERR_BATCH_PARSE_CHANGE_LETTER = 623;
constexpr KVRET ERR_BATCH_CONFIG_CHANGED = 625;
constexpr KVRET ERR_BATCH_WRONG_CLASS = 630;
constexpr KVRET ERR_BATCH_NO_PARTITION = 631;
constexpr KVRET ERR_BATCH_PARTITION_DIFFERS = 632;
constexpr KVRET ERR_BATCH_NO_COPY_TARGET = 633;
// "The batch file has been carried out already"
constexpr KVRET ERR_BATCH_PROCESSED = 634;
// "Cannot convert from FAT to NTFS since the partition has no drive letter."
constexpr KVRET ERR_CONVERT_NO_LETTER = 992;

// IBM Boot Manager (engine/batch/enbtman.h).
// "No Boot Manager partition was found"
constexpr KVRET ERR_NO_BOOT_MANAGER = 729;
// "The logical partition has no EPBR before it, or its EPBR has no signature: it cannot be put
// on the boot menu"
constexpr KVRET ERR_BOOT_MENU_NO_EPBR = 730;
