#include "platform/interrupt.h"
#include "platform/interrupt_handler.h"
#include "platform/windows/win32.h"

namespace vesk::platform {

namespace {
// Runs on a thread the system creates for the event.
BOOL WINAPI on_console_event(DWORD event) {
  if (!note_console_interrupt()) return FALSE;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The process ends when this returns: give the listener a moment to stop.
    ::Sleep(2000);
  }
  return TRUE;
}
}  // namespace

void install_interrupt_handler() {
  // A parent may have started us with interrupts ignored; take them back.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool can_interrupt_children() { return ::GetConsoleCP() != 0; }

}  // namespace vesk::platform
