// What the interrupt forms share with interrupt.cpp; only they include this.
#pragma once

namespace vesk::platform {

// Installs the system's handler, which calls note_console_interrupt (POSIX:
// sigaction for SIGINT and SIGTERM; Windows: SetConsoleCtrlHandler). Called
// once, by the first register_console_interrupt.
void install_interrupt_handler();
// Stores true into the registered flag; false when none is registered yet.
// Safe in a signal handler.
bool note_console_interrupt();

}  // namespace vesk::platform
