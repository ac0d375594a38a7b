// The mapper's unattended run after a restart.
//
// kelvmain, having applied partition changes that move drive letters, leaves one TESSELOR
// line per mapping at the end of the batch file, in the order the mappings must run, and has
// the mapper started once after the restart with "/BATCHFILE".  RunBatchMode then:
//   1. looks for "/BATCHFILE" anywhere in the command line, in any case (nothing else of the
//      line is read); without it the wizard starts;
//   2. reads the batch file (through the Win32 file calls); unless it carries the processed
//      tag with an empty message (executed without error) the wizard starts;
//   3. a file the mapper has carried out before (its content is remembered in the registry,
//      see kLastBatchKey) is not carried out again: the wizard starts, so that a second
//      "/BATCHFILE" cannot move references twice;
//   4. finds the first removable and the first CD-ROM drive (FindDeviceLetters), and reads the
//      TESSELOR lines into the list of mappings, in file order; a file that does not read
//      (602 missing, 603 a CR without LF, 610 a TESSELOR line that does not read, or any line
//      longer than 1023 bytes) is said once in an error box naming the file and the line, and
//      on the debug output, and the program ends with no mapping run;
//   5. orders the mappings itself (OrderMappings), whatever order the file has, and shows them
//      in that order for confirmation: Cancel starts the wizard;
//   6. remembers the file, then runs the changer once per mapping, each with its progress
//      window; the program ends.
//
// The lines say which letter each reference is to name in the end: a reference is rewritten
// once, never by two mappings one after the other.  A mapping runs after every one that takes
// its new letter away (D->E, E->F runs E->F, D->E); a swap or any cycle goes through a letter
// no drive and no mapping uses (D->E, E->D runs D->T, E->D, T->E).  A file kelvmain ordered
// already may hold such a step through a letter no drive has now (D->T ... T->E): the two
// are one mapping (D->E) before the ordering.  (A mapping's own new letter is a drive of the
// layout the restart brought; only such a step's letter names none.)
//
// A TESSELOR line of a removable (2) or CD-ROM (5) drive takes the letter of the first such
// drive found now in place of its own ("?"); when there is none, the line is skipped (a debug
// line says so).  A line whose new letter is its old one is skipped.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/kvcodes.h"

namespace tessmain {

// Where the content of the last batch file carried out is remembered: HKEY_LOCAL_MACHINE,
// this key, this REG_BINARY value (the file's length and a 64-bit hash of its bytes, both
// little-endian).
constexpr const char* kLastBatchKey = "Software\\Orvanta\\Tesselor";
constexpr const char* kLastBatchValue = "LastBatchFile";

// Catalogue ids.
constexpr int kMsgErrorCaption = 190;       // "Error"
constexpr int kMsgRemovableMapping = 115;   // "%d)  Search for references to: %c: ..."
constexpr int kMsgCdRomMapping = 116;
constexpr int kMsgLocalMapping = 117;

// Drive types of the TESSELOR lines.
constexpr uint16_t kMappingRemovable = 2;
constexpr uint16_t kMappingLocal = 3;
constexpr uint16_t kMappingCdRom = 5;

// One queued mapping.
class KVBatchTessmapr {
 public:
  KVBatchTessmapr(char oldLetter, char newLetter, uint16_t driveType)
      : oldLetter(oldLetter), newLetter(newLetter), driveType(driveType) {}
  // Runs the changer for the mapping with its progress window: every reference found on the
  // fixed drives and in the registry is rewritten.  Always 0.
  virtual KVRET Execute();
  virtual ~KVBatchTessmapr() = default;
  KVBatchTessmapr(const KVBatchTessmapr&) = delete;
  KVBatchTessmapr& operator=(const KVBatchTessmapr&) = delete;

  KVBatchTessmapr* next = nullptr;
  char oldLetter, newLetter;
  uint16_t driveType;
};

// The batch reader with its list of mappings, which it owns.
class TessmaprBatchExec {
 public:
  TessmaprBatchExec() = default;
  virtual ~TessmaprBatchExec() { FreeList(); }
  TessmaprBatchExec(const TessmaprBatchExec&) = delete;
  TessmaprBatchExec& operator=(const TessmaprBatchExec&) = delete;

  // Records the first removable and the first CD-ROM drive of C: to Z:; a second drive of a
  // kind already recorded ends the search (0); 1 when it reached Z:.
  int FindDeviceLetters();
  // Reads the file's mappings; 0, 602, 603 or 610 (the list then holds the lines read before).
  KVRET ReadBatchFile(const std::string& path);
  // The same over the file's bytes.
  KVRET ParseBatch(std::string_view bytes);
  // One line: a TESSELOR line (the first word exactly that) is read, any other ignored.
  KVRET ParseLine(std::string_view line);
  KVRET ParseTesselorLine(std::string_view line);
  // Appends the mapping (the list owns it).
  void AddMapping(KVBatchTessmapr* mapping);
  // Puts the list in the order the mappings must run (see above); false when a cycle finds no
  // free letter (the list is left as it was).
  bool OrderMappings();
  // The file's line the last ParseBatch stopped at (1 the first; 0 none).
  size_t ErrorLine() const { return errorLine_; }
  // The confirmation list, modal: its result (1 OK).
  int ConfirmMappings();
  // Runs every mapping in order until one fails, then frees the list; 0 or that result.
  KVRET RunMappings();
  void FreeList();

  KVBatchTessmapr* Head() const { return head_; }
  char RemovableLetter() const { return removable_; }
  char CdRomLetter() const { return cdRom_; }

 private:
  KVBatchTessmapr* head_ = nullptr;
  KVBatchTessmapr* tail_ = nullptr;
  char removable_ = 0;
  char cdRom_ = 0;
  size_t errorLine_ = 0;
};

// The whole file through the Win32 file calls; 0, or 602 when it cannot be read.
KVRET ReadBatchBytes(const std::string& path, std::string& bytes);
// The confirmation line of a mapping numbered `number`.
std::string MappingLine(int number, const KVBatchTessmapr& mapping);
// Whether `bytes` are those of the last batch file carried out, and remembering them.
bool IsLastBatchCarriedOut(std::string_view bytes);
bool RememberBatchCarriedOut(std::string_view bytes);

// 1 when the batch run was handled (the program ends), 0 when the wizard is to start.  The
// executable path is not used.
int RunBatchMode(const std::string& executablePath, std::string commandLine);

}  // namespace tessmain
