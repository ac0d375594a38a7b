// Shared pieces of the mover's tests: message boxes answered from a list, modal forms played
// by functions, a machine with one drive of each type, and waiting on the event loop.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvutil/kvutil.h"
#include "platform/forms/all.h"
#include "platform/registry.h"
#include "tests/support/test_machine.h"
#include "tests/support/test_support.h"

namespace movertest {

namespace pf = platform::forms;

// Answers message boxes in order (the default button once the list is used up) and records
// each request, for the life of the object.
class ScriptedBoxes {
 public:
  explicit ScriptedBoxes(std::deque<int> answers = {}) : boxes_(std::make_shared<pf::TScriptedMessageBoxes>()) {
    boxes_->Answers = std::move(answers);
    pf::Application->SetMessageBoxService(boxes_);
  }
  ~ScriptedBoxes() { pf::Application->SetMessageBoxService(std::make_shared<pf::TScriptedMessageBoxes>()); }
  ScriptedBoxes(const ScriptedBoxes&) = delete;
  ScriptedBoxes& operator=(const ScriptedBoxes&) = delete;

  void Answer(int answer) { boxes_->Answers.push_back(answer); }
  const std::vector<pf::TMessageBoxRequest>& Requests() const { return boxes_->Requests; }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& r : boxes_->Requests) texts.push_back(r.text);
    return texts;
  }
  size_t Count() const { return boxes_->Requests.size(); }

 private:
  std::shared_ptr<pf::TScriptedMessageBoxes> boxes_;
};

// Plays modal forms: each form shown modally is given to the next function, from the form's
// own event loop; with none left the form is cancelled.
class FormPlayer : public pf::TModalFormService {
 public:
  using Play = std::function<void(pf::TForm& form)>;
  static std::shared_ptr<FormPlayer> Install(std::deque<Play> plays) {
    auto player = std::make_shared<FormPlayer>();
    player->plays_ = std::move(plays);
    pf::Application->SetModalFormService(player);
    return player;
  }
  static void Remove() { pf::Application->SetModalFormService(nullptr); }
  void Answer(pf::TForm& form) override {
    names.push_back(form.Name());
    if (plays_.empty()) {
      form.SetModalResult(pf::mrCancel);
      return;
    }
    Play play = std::move(plays_.front());
    plays_.pop_front();
    play(form);
    if (form.ModalResult() == pf::mrNone) form.SetModalResult(pf::mrCancel);
  }
  std::vector<std::string> names;

 private:
  std::deque<Play> plays_;
};

// Runs the event loop until `done` holds or `limit` passed; whether it holds.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    pf::Application->ProcessMessages();
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A test machine whose drives are C: and D: (fixed), E: (removable), F: (CD-ROM) and G:
// (network), each a folder of the machine.
class DriveMachine {
 public:
  DriveMachine() {
    for (const char* name : {"drive_e", "drive_f", "drive_g"}) {
      std::filesystem::create_directories(machine_.Host(name));
    }
    machine_.machine().drives.push_back({'E', machine_.Host("drive_e"), platform::DriveType::Removable});
    machine_.machine().drives.push_back({'F', machine_.Host("drive_f"), platform::DriveType::CdRom});
    machine_.machine().drives.push_back({'G', machine_.Host("drive_g"), platform::DriveType::Network});
    machine_.Install();
  }
  kvtest::TestMachine& machine() { return machine_; }
  std::string Host(const std::string& relative) const { return machine_.Host(relative); }

 private:
  kvtest::TestMachine machine_;
};

// A database whose update ends when the test (or the event loop) says so.
class ToyDatabase final : public com::SingleInterfaceObject<kvutil::IKVFileDataBase> {
 public:
  ToyDatabase() : SingleInterfaceObject(kvutil::IID_IKVFileDataBase) {}
  com::HRESULT GetTypeInfoCount(uint32_t*) override { return com::E_NOTIMPL; }
  com::HRESULT GetTypeInfo(uint32_t, uint32_t, void**) override { return com::E_NOTIMPL; }
  com::HRESULT GetIDsOfNames(const com::IID&, com::OLECHAR**, uint32_t, uint32_t, com::LONG*) override {
    return com::E_NOTIMPL;
  }
  com::HRESULT Invoke(com::LONG, const com::IID&, uint32_t, uint16_t, void*, void*, void*, uint32_t*) override {
    return com::E_NOTIMPL;
  }
  com::HRESULT InitNew() override { return com::S_OK; }
  com::HRESULT Update(com::Cookie cookie, kvutil::IKVFileDataBaseSite* site) override {
    ++updates;
    updateCookie = cookie;
    updateSite = site;
    return com::S_OK;
  }
  com::HRESULT ScanForMove(com::Cookie, kvutil::IKVFileDataBaseSite*, char**, com::LONG,
                           kvutil::IKVActionList*) override {
    return com::E_NOTIMPL;
  }
  com::HRESULT PerformMoveActions(com::Cookie, kvutil::IKVFileDataBaseSite*, com::LONG, char*,
                                  kvutil::IKVActionList*, kvutil::IKVActionList*) override {
    return com::E_NOTIMPL;
  }
  // Ends the running update as its worker would.
  void FinishUpdate(com::LONG result = 0) {
    ASSERT_NE(updateSite, nullptr);
    kvutil::IKVFileDataBaseSite* site = updateSite;
    updateSite = nullptr;
    site->Done(updateCookie, result);
  }
  int updates = 0;
  com::Cookie updateCookie = 0;
  kvutil::IKVFileDataBaseSite* updateSite = nullptr;
};

// The registry of the running machine as text.
inline std::string RegistryText() {
  std::string text;
  EXPECT_EQ(platform::ExportRegistry(text), 0u);
  return text;
}

}  // namespace movertest
