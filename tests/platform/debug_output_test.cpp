// The debugger output stand-in: sinks, the standard-error default, threads.
#include "platform/debug_output.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

// This file's names stay its own when test files are compiled together.
namespace debug_output_test {

namespace {

// Installs a capturing sink for the life of the object.
class Capture {
 public:
  Capture() {
    previous_ = platform::SetDebugOutputSink([this](std::string_view text) { text_ += text; });
  }
  ~Capture() { platform::SetDebugOutputSink(previous_); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  platform::DebugSink previous_;
};

TEST(OutputDebugString, PassesTextToTheSinkUnchanged) {
  Capture capture;
  platform::OutputDebugStringA("one\n");
  platform::OutputDebugStringA("two");
  platform::OutputDebugStringA("");
  platform::OutputDebugStringA(nullptr);
  EXPECT_EQ(capture.text(), "one\ntwo");
}

TEST(OutputDebugString, DefaultSinkIsStandardError) {
  platform::ResetDebugOutputSink();
  testing::internal::CaptureStderr();
  platform::OutputDebugStringA("to stderr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr");
}

TEST(OutputDebugString, SetReturnsThePreviousSinkAndResetRestoresStandardError) {
  std::string first, second;
  platform::DebugSink original = platform::SetDebugOutputSink([&](std::string_view t) { first += t; });
  platform::DebugSink previous = platform::SetDebugOutputSink([&](std::string_view t) { second += t; });
  platform::OutputDebugStringA("b");
  ASSERT_TRUE(previous);
  previous("a");
  EXPECT_EQ(first, "a");
  EXPECT_EQ(second, "b");

  platform::SetDebugOutputSink(nullptr);   // an empty sink discards
  platform::OutputDebugStringA("lost");
  EXPECT_EQ(first + second, "ab");

  platform::ResetDebugOutputSink();
  testing::internal::CaptureStderr();
  platform::OutputDebugStringA("back");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "back");
  platform::SetDebugOutputSink(original);
}

TEST(OutputDebugString, SinkMayPrintAndReplaceItself) {
  std::string seen;
  platform::DebugSink previous;
  platform::DebugSink quiet = [&](std::string_view t) { seen += "[" + std::string(t) + "]"; };
  // The tag makes the closure large enough to live on the heap, so that running a sink
  // that has already been replaced would read freed memory.
  const std::string tag(64, '*');
  previous = platform::SetDebugOutputSink([&, tag](std::string_view t) {
    seen += t;
    platform::SetDebugOutputSink(quiet);
    platform::OutputDebugStringA("inner");
    seen += tag.substr(0, 1);
  });
  platform::OutputDebugStringA("outer");
  platform::OutputDebugStringA("later");
  platform::SetDebugOutputSink(previous);
  EXPECT_EQ(seen, "outer[inner]*[later]");
}

TEST(OutputDebugString, CallsFromManyThreadsAreSerialised) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 2000;
  std::vector<std::string> received;   // deliberately unguarded: the stand-in serialises
  platform::DebugSink previous =
      platform::SetDebugOutputSink([&](std::string_view t) { received.emplace_back(t); });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i] {
      std::string message = "thread " + std::to_string(i);
      for (int n = 0; n < kMessages; ++n) platform::OutputDebugStringA(message.c_str());
    });
  }
  for (std::thread& t : threads) t.join();
  platform::SetDebugOutputSink(previous);
  ASSERT_EQ(received.size(), size_t{kThreads} * kMessages);
  std::vector<int> counts(kThreads, 0);
  for (const std::string& text : received) {
    ASSERT_EQ(text.rfind("thread ", 0), 0u) << text;
    counts.at(std::stoi(text.substr(7)))++;
  }
  for (int count : counts) EXPECT_EQ(count, kMessages);
}

}  // namespace

}  // namespace debug_output_test
