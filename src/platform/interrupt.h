// Console interrupts. POSIX: SIGINT and SIGTERM; Windows: a console control handler.
#pragma once

#include <atomic>
#include <memory>

namespace vesk::platform {

// Registers the one console-interrupt handler of the process: every interrupt
// stores true into the flag. A second registration in the same process fails
// (returns false) and changes nothing. The flag is kept alive for the process.
bool register_console_interrupt(std::shared_ptr<std::atomic<bool>> flag);

// True when an interrupt can be sent to a child (POSIX: always; Windows: the
// process has a console, which GenerateConsoleCtrlEvent needs).
bool can_interrupt_children();

}  // namespace vesk::platform
