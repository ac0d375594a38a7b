/*
 * Keeps a list of callbacks under increasing ids and passes a changed form to them through the
 * application object's Dispatch, in the order they were added. The list takes no lock.
 */
#include "platform/forms/winhooks.h"

#include <utility>
#include <vector>

#include "platform/forms/application.h"
#include "platform/forms/forms.h"

namespace platform::forms {

namespace {
int g_nextListener = 0;
std::vector<std::pair<int, std::function<void(TForm*)>>>& FormWindowListeners() {
  static std::vector<std::pair<int, std::function<void(TForm*)>>> listeners;
  return listeners;
}
}  // namespace

int AddFormWindowListener(std::function<void(TForm* form)> listener) {
  FormWindowListeners().emplace_back(++g_nextListener, std::move(listener));
  return g_nextListener;
}

void RemoveFormWindowListener(int id) {
  std::erase_if(FormWindowListeners(), [id](const auto& l) { return l.first == id; });
}

void NotifyFormWindowChanged(TForm* form) {
  // A listener that an earlier one removes during the loop still gets this notice; one added
  // meanwhile waits for the next.
  auto listeners = FormWindowListeners();  // a listener may remove itself
  for (auto& entry : listeners) Application->Dispatch([&] { entry.second(form); });
}

bool FormWindowMinimized(const TForm* form) {
  return form && form->Visible() && form->WindowState == TWindowState::wsMinimized;
}

}  // namespace platform::forms
