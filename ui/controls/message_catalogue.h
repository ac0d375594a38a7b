// The message catalogue: every text the user interface builds at run time, by number.
//
// The table is generated from the reference list of user-interface texts by
// scripts/gen-message-table.py (ui/controls/message_table.cpp); its typos are kept on purpose,
// since tests and translation tables match the texts exactly.  Numbers without a text of
// their own hold the empty text.
#pragma once
#include <string>

namespace ui {

inline constexpr int kMessageCount = 1444;  // valid numbers are 0 .. kMessageCount - 1

// NUL-terminated UTF-8 texts (plain ASCII today), read-only, indexed by message number.
extern const char* const UI_MESSAGE_TABLE[kMessageCount];

// The text of message `number`; the empty text for a number outside 0..1443.  Never reads
// outside the table.
const char* MessageTextPtr(int number);
std::string MessageText(int number);

}  // namespace ui
