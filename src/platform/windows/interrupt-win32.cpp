#include <mutex>

#include "platform/interrupt.h"
#include "platform/windows/win32.h"

namespace vesk::platform {

namespace {
std::atomic<std::atomic<bool>*> g_flag{nullptr};
std::shared_ptr<std::atomic<bool>> g_keep_alive;
std::mutex g_mutex;

// Runs on a thread the system creates for the event.
BOOL WINAPI on_console_event(DWORD event) {
  std::atomic<bool>* f = g_flag.load();
  if (!f) return FALSE;
  f->store(true);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The process ends when this returns: give the listener a moment to stop.
    ::Sleep(2000);
  }
  return TRUE;
}
}  // namespace

bool register_console_interrupt(std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_keep_alive || !flag) return false;
  g_keep_alive = std::move(flag);
  g_flag.store(g_keep_alive.get());
  // A parent may have started us with interrupts ignored; take them back.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  return true;
}

bool can_interrupt_children() { return ::GetConsoleCP() != 0; }

}  // namespace vesk::platform
