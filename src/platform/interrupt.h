// Console interrupts. POSIX: SIGINT and SIGTERM; Windows: a console control handler.
#pragma once

#include <atomic>
#include <memory>

namespace vesk::platform {

// Registers the one console-interrupt handler of the process: every interrupt
// stores true into the flag. A second registration in the same process fails
// (returns false) and changes nothing. The flag is kept alive for the process.
bool register_console_interrupt(std::shared_ptr<std::atomic<bool>> flag);

}  // namespace vesk::platform
