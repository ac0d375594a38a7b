// What the mapper's tests share: a machine with C: and D: (fixed, bound to folders) and more
// drives as a test adds them, the batch file on it, the progress bridge installed, and the
// windows' questions answered from a script (platform/forms/script_answers.h) with a log.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/batch/kvbatch_format.h"
#include "engine/kvpref.h"
#include "platform/forms/all.h"
#include "platform/forms/script_answers.h"
#include "support/test_machine.h"
#include "support/test_support.h"
#include "tessmain/uiwizard.h"

namespace mappertest {

namespace fs = std::filesystem;

// The windows' answers from `script` for the life of the object; Log() is what they logged.
class ScriptedAnswers {
 public:
  explicit ScriptedAnswers(const std::string& script) : log_(std::tmpfile()) {
    std::deque<platform::forms::TScriptLine> lines;
    std::string error;
    EXPECT_TRUE(platform::forms::ParseAnswerScript(script, lines, error)) << error;
    auto answers = std::make_shared<platform::forms::TScriptAnswers>(lines, log_);
    platform::forms::Application->SetMessageBoxService(answers);
    platform::forms::Application->SetModalFormService(answers);
  }
  ~ScriptedAnswers() {
    platform::forms::Application->SetMessageBoxService(nullptr);
    platform::forms::Application->SetModalFormService(nullptr);
    std::fclose(log_);
  }
  ScriptedAnswers(const ScriptedAnswers&) = delete;
  ScriptedAnswers& operator=(const ScriptedAnswers&) = delete;
  std::string Log() const {
    std::string text;
    std::fflush(log_);
    std::rewind(log_);
    for (int c; (c = std::fgetc(log_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

 private:
  std::FILE* log_;
};

// The first line of a batch file kelvmain executed without error, and its header.
inline const std::string kProcessed = "BATCH_FILE_PROCESSED \r\n";
inline const std::string kHeader = "KelvaneBatch Version:4.0    FileCreated: 12/12/26 08:03:18\r\n\r\n";

inline std::string Tesselor(char oldLetter, char newLetter, int type) {
  return std::string("TESSELOR ODrvLetter:") + oldLetter + ", NDrvLetter:" + newLetter +
         ", DrvType:" + std::to_string(type) + "\r\n";
}

class MapperMachine : public ::testing::Test {
 protected:
  MapperMachine() { fs::create_directories(m.Host("drive_c/WINDOWS/SYSTEM")); }

  // A drive of its own on `letter`, bound to folder `name`.
  void AddDrive(char letter, const std::string& name, platform::DriveType type) {
    fs::create_directories(m.Host(name));
    m.machine().drives.push_back({letter, m.Host(name), type});
    m.Install();
  }
  std::string BatchHost() { return m.Host("drive_c/WINDOWS/SYSTEM/KV_QJ40.KVB"); }
  void WriteBatch(const std::string& bytes) { kvtest::WriteFileText(BatchHost(), bytes); }
  void File(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(m.Host(relative)).parent_path());
    kvtest::WriteFileText(m.Host(relative), text);
  }
  std::string Host(const std::string& relative) { return kvtest::ReadFileText(m.Host(relative)); }

  kvtest::TestMachine m;
  PREFERENCES preferences;
  tessmain::TUIWizard bridge{preferences};
  ScopedUiBridge installed{&bridge};
};

}  // namespace mappertest
