// Console interrupts. POSIX: SIGINT and SIGTERM; Windows: a console control handler.
#pragma once

#include <atomic>
#include <memory>

#include "platform/net.h"

namespace vesk::platform {

// Registers a flag that every console interrupt of the process raises. Any
// number may be registered (each listener of a process its own); each is kept
// alive for the process. An interrupt ends what runs in the process, so a
// flag registered after one came is raised at once. False for a null flag.
bool register_console_interrupt(std::shared_ptr<std::atomic<bool>> flag);

// Readable from the first console interrupt on, and never drained: a wait
// that takes it beside its sockets ends at an interrupt however shortly
// before the wait began it landed, and whichever thread the system ran the
// handler on (POSIX: the reading end of a pipe the signal handler writes;
// Windows: a loopback connection the handler's thread writes). Null before
// the first registration, or when it could not be made.
const Socket* console_interrupt_waitable();

// True when an interrupt can be sent to a child (POSIX: always; Windows: the
// process has a console, which GenerateConsoleCtrlEvent needs).
bool can_interrupt_children();

}  // namespace vesk::platform
