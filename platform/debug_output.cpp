#include "platform/debug_output.h"

#include <cstdio>
#include <mutex>

namespace platform {

namespace {

void WriteToStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Recursive, so that a sink may itself print debug output or install another sink.
std::recursive_mutex gSinkMutex;

DebugSink& Sink() {
  static DebugSink sink = WriteToStandardError;
  return sink;
}

}  // namespace

void OutputDebugStringA(const char* text) {
  if (text == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(gSinkMutex);
  // A copy, so that the sink may replace itself while it runs.
  DebugSink sink = Sink();
  if (sink) sink(std::string_view(text));
}

DebugSink SetDebugOutputSink(DebugSink sink) {
  std::lock_guard<std::recursive_mutex> lock(gSinkMutex);
  DebugSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

void ResetDebugOutputSink() { SetDebugOutputSink(WriteToStandardError); }

}  // namespace platform
