// Writes the program's default translation tables from the message catalogue:
//
//   kvmklng <folder>
//
// "language.lng": row 0 the native texts, row 1 English.  "translat.lng": every catalogue
// text (once, in catalogue order) with itself as its language-1 translation.  Texts that hold
// a TAB or a carriage return cannot be a table cell and are left out.  Both files are ANSI
// with CR LF line ends.
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "ui/controls/message_catalogue.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  std::ofstream language(folder + "/language.lng", std::ios::binary);
  language << "Native\tNative\t-1\t\t0\t\r\n"
           << "English\tEnglish\t9\t1\t1\t\r\n";
  std::ofstream translation(folder + "/translat.lng", std::ios::binary);
  std::set<std::string> seen;
  for (int n = 0; n < ui::kMessageCount; ++n) {
    const std::string text = ui::MessageText(n);
    if (text.empty() || text.find_first_of("\t\r") != std::string::npos) continue;
    if (!seen.insert(text).second) continue;
    translation << text << '\t' << text << "\r\n";
  }
  if (!language || !translation) {
    std::fprintf(stderr, "cannot write the tables in %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
