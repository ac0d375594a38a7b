// Table files for the translation tests, made with iconv from UTF-8 text: ANSI (code page
// 1252), UTF-16LE with its byte-order mark, or UTF-16LE without it.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace lngtest {

enum class Encoding { Ansi, Utf16Bom, Utf16NoBom };

// A fresh folder under the test's temporary folder, removed by the destructor.
class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("kvlng." + std::to_string(getpid()) + "." + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

  // Writes `utf8` (line ends as given) into `name` in the encoding, through iconv.
  std::string Write(const std::string& name, const std::string& utf8, Encoding encoding) const {
    std::string source = Path(name + ".utf8");
    std::ofstream(source, std::ios::binary) << utf8;
    std::string target = Path(name);
    const char* to = encoding == Encoding::Ansi ? "CP1252" : "UTF-16LE";
    std::string command = std::string("iconv -f UTF-8 -t ") + to + " '" + source + "' > '" +
                          (encoding == Encoding::Utf16Bom ? target + ".body" : target) + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    if (encoding == Encoding::Utf16Bom) {
      std::string join = "printf '\\377\\376' > '" + target + "' && cat '" + target + ".body' >> '" +
                         target + "'";
      EXPECT_EQ(std::system(join.c_str()), 0);
    }
    return target;
  }

 private:
  std::filesystem::path path_;
  static inline int counter_ = 0;
};

}  // namespace lngtest
