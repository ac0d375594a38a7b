/*
 * Checks the calling thread against the constructing one; the shared counter is atomic because
 * stray calls come from other threads.
 */
#include "mover/page_callback.h"

#include <atomic>
#include <cassert>

#include "platform/debug_output.h"

namespace mover {

namespace {

std::atomic<int> g_offThreadCalls{0};

}  // namespace

int MoverPageCallback::OffThreadCalls() { return g_offThreadCalls.load(); }

void MoverPageCallback::OnGuiThread() const {
  if (std::this_thread::get_id() == guiThread_) return;
  // Counted and logged before the assert, so a build with NDEBUG still leaves a trace.
  ++g_offThreadCalls;
  platform::OutputDebugStringA("mover: a database callback arrived off the GUI thread\n");
  assert(!"a database callback arrived off the GUI thread");
}

}  // namespace mover
