// The callback of the pages that run a database operation (the scan and the move): the object
// whose address is the operation's cookie.  The database's workers reach it through the
// wizard's site, marshalled to the GUI thread; each call checks that it runs there.
#pragma once
#include <thread>

#include "mover/utility/ysite.h"

namespace mover {

class MoverPageCallback : public utility::YDatabaseCallback {
 public:
  MoverPageCallback() : guiThread_(std::this_thread::get_id()) {}
  // The calls that arrived on another thread than the GUI thread, over every callback.
  static int OffThreadCalls();

 protected:
  // Counts (and asserts against) a call from another thread than the one that made the page.
  void OnGuiThread() const;

 private:
  std::thread::id guiThread_;
};

}  // namespace mover
