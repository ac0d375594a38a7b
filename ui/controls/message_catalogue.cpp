/*
 * Range-checked lookup in the message table, as a pointer or a string copy.
 */
#include "ui/controls/message_catalogue.h"

namespace ui {

const char* MessageTextPtr(int number) {
  if (number < 0 || number >= kMessageCount) return "";
  return UI_MESSAGE_TABLE[number];
}

std::string MessageText(int number) { return MessageTextPtr(number); }

}  // namespace ui
