#include <winsock2.h>

#include "platform/interrupt.h"
#include "platform/interrupt_handler.h"
#include "platform/windows/win32.h"

namespace vesk::platform {

namespace {

// The loopback connection's writing end, kept for the process.
Socket g_write_end;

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

Result<Socket> open_interrupt_waitable() {
  auto pair = win32::loopback_pair();
  if (!pair) return pair.error();
  g_write_end = std::move(pair->write_end);
  return std::move(pair->read_end);
}

void raise_interrupt_waitable() {
  if (!g_write_end.valid()) return;
  char byte = '!';
  (void)::send(static_cast<SOCKET>(g_write_end.get()), &byte, 1, 0);
}

void install_interrupt_handler() {
  // A parent may have started us with interrupts ignored; take them back.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool can_interrupt_children() { return ::GetConsoleCP() != 0; }

}  // namespace vesk::platform
