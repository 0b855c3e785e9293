// What the interrupt forms share with interrupt.cpp; only they include this.
#pragma once

#include "foundation/result.h"
#include "platform/net.h"

namespace vesk::platform {

// Installs the system's handler, which calls note_console_interrupt (POSIX:
// sigaction for SIGINT and SIGTERM; Windows: SetConsoleCtrlHandler). Called
// once, by the first register_console_interrupt.
void install_interrupt_handler();
// Makes the waitable: returns its reading end and keeps the writing end for
// raise_interrupt_waitable. Called once, before the handler is installed.
Result<Socket> open_interrupt_waitable();
// Makes the waitable readable. Safe in a signal handler; does nothing
// before open_interrupt_waitable.
void raise_interrupt_waitable();
// Raises every registered flag and the waitable; false when no flag is
// registered yet. Safe in a signal handler.
bool note_console_interrupt();

}  // namespace vesk::platform
