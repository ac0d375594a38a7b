/*
 * Picks drive paths out of shortcut arguments and cuts full paths into directory and name, working
 * on upper-cased text of limited length and without touching the disk.
 */
#include "kvutil/paths.h"

#include <cstring>

#include "kvutil/kvutil.h"
#include "platform/text.h"

namespace kvutil {

std::string UpperPath(std::string text) {
  if (text.size() > kActionPathSize) text.resize(kActionPathSize);
  platform::CharUpperBuffA(text.data(), static_cast<uint32_t>(text.size()));
  return text;
}

bool ExtractDrivePath(const char* arguments, std::string& path) {
  path.clear();
  if (!arguments) return false;
  std::string text = UpperPath(arguments);
  text.resize(strnlen(text.c_str(), text.size()));
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  char letter = text[colon - 1];
  if (letter < 'A' || letter > 'Z') return false;
  // The character before the drive letter decides where the path ends. In "C:\MY APP\A.TXT" with
  // its quotes, the closing quote ends it, so the space survives; without a closing delimiter the
  // path runs to the end of the text.
  size_t begin = colon - 1;
  char end;
  if (begin == 0) {
    end = ',';
  } else if (text[begin - 1] == '"') {
    end = '"';
  } else if (text[begin - 1] == ',') {
    end = ',';
  } else {
    end = ' ';
  }
  size_t stop = text.find(end, begin);
  path = text.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin);
  return true;
}

// "C:\NAME" gives "C:" and "NAME"; a bare "NAME" gives an empty directory.
void SplitFilePath(const std::string& path, std::string& directory, std::string& name) {
  size_t slash = path.find_last_of('\\');
  if (slash == std::string::npos) {
    // "C:NAME": the drive alone is the directory.
    size_t colon = path.find(':');
    directory = colon == std::string::npos ? "" : path.substr(0, colon + 1);
    name = path.substr(colon == std::string::npos ? 0 : colon + 1);
    return;
  }
  directory = path.substr(0, slash);
  name = path.substr(slash + 1);
}

}  // namespace kvutil
