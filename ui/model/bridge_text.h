// The texts the GUI bridges show: engine error messages, the lines of the error box and the
// fix question, the operation lines of the progress dialog, file-system and partition-class
// names, the rows of the check results and the line at the end of a batch.  Pure functions
// of their arguments and the two text tables (message catalogue, engine error texts).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/kvcodes.h"
#include "engine/kverror.h"

struct BATCH_OP_DESC;

namespace model {

// The catalogue text of `id`; the empty text outside 0..1443.
std::string BridgeMessage(int32_t id);

// The engine text of `code` with its placeholders filled from the first `count` (0-2)
// parameters: %d/%i take a parameter as a signed 32-bit value, %u/%lu/%x as unsigned; %s has
// no text to take and shows the empty text without using a parameter; a placeholder beyond
// the given parameters shows 0.  With count 0 the text is returned as it is.
std::string FormatEngineError(KVRET code, uint32_t count, uint32_t param1, uint32_t param2);

// "Error #<code>\n<message>" (the error box).
std::string ErrorBoxText(KVRET code, const std::string& message);
// Whether a finding of `severity` is shown as a warning rather than an error: an information
// or a warning (0, as the windows' own reports pass, is an error).
bool IsWarningSeverity(uint32_t severity);
// The caption of a reported finding's box: "Warning" or "Error".
std::string FindingCaption(uint32_t severity);
// A reported finding's box text: "Warning #<code>\n<message>" for a warning, else the error
// box's text.
std::string FindingBoxText(uint32_t severity, KVRET code, const std::string& message);
// `text` with the cause of its failure on a line below it (nothing added without one).
std::string WithCause(const std::string& text, const std::string& cause);
// What a move lost, as the text parameters of its error (ERR_SECTORS_LOST) name it: a line
// each, "Lost data: the file \PATH" or "Lost data: the folder \PATH (its entries, and with
// them everything in it)"; the empty text when they name nothing.
std::string LostDataLines(const std::vector<KVERROR_TEXT>& lost);
// "Error #<code>:   <message>" and the question whether to fix it.
std::string FixQuestionText(KVRET code, const std::string& message);

// The name of a file-system class (FS_*); the empty text for an unknown class.
std::string FileSystemName(int fsClass);
// The name of a partition class (1 primary, 2 extended, 4 logical; others "None").
std::string PartitionClassName(int partitionClass);

// Megabytes of `sectors` sectors of `bytesPerSector` bytes, unrounded.
double SectorsToMegabytes(uint32_t sectors, uint32_t bytesPerSector);

// The progress dialog's header line and description line of a batch operation.
std::string OperationHeader(const BATCH_OP_DESC& op);
std::string OperationDescription(const BATCH_OP_DESC& op);

// The line at the end of a batch: the bytes `freedSectors` sectors free, or the plain success
// line when nothing was freed.  `thousands` separates groups of three digits.
std::string BatchResultLine(uint64_t freedSectors, const std::string& thousands);

// The severity column of a check row ("Info||", "Warning||", "Error||", "Critical||",
// "Unknown||"), from the catalogue texts of a reported finding or of a fix offer.
std::string CheckRowPrefix(uint32_t severity, bool fixOffer);
// A whole check row: prefix, code, '|', message.
std::string CheckRowText(uint32_t severity, bool fixOffer, KVRET code, const std::string& message);

// A row of the cross-linked files question: "File: <name>, FRS #<n>", or "FRS #<n>" without
// a name.
std::string CrossLinkRowText(uint32_t record, const char* name);

}  // namespace model
