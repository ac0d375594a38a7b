// Stand-in for the system debugger output (OutputDebugStringA).
#pragma once
#include <functional>
#include <string_view>

namespace platform {

// Passes one piece of debug text to the debugger output.  By default the text goes to
// standard error; a program or test may install its own sink (an empty sink discards).
void OutputDebugStringA(const char* text);

using DebugSink = std::function<void(std::string_view)>;
// Installs a sink and returns the previous one.
DebugSink SetDebugOutputSink(DebugSink sink);
// Restores the default sink (standard error).
void ResetDebugOutputSink();

}  // namespace platform
