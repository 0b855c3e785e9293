#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/interrupt.h"
#include "platform/interrupt_handler.h"

namespace vesk::platform {

namespace {

// The pipe's writing end; -1 until it is made.
volatile sig_atomic_t g_write_end = -1;

extern "C" void on_interrupt(int) {
  int saved = errno;
  (void)note_console_interrupt();
  errno = saved;
}

}  // namespace

Result<Socket> open_interrupt_waitable() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Error{std::strerror(errno)};
  g_write_end = fds[1];
  return Socket(fds[0]);
}

void raise_interrupt_waitable() {
  // One byte is enough: nobody reads it. A full pipe (many interrupts) is
  // readable already.
  if (g_write_end >= 0) (void)!::write(g_write_end, "!", 1);
}

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool can_interrupt_children() { return true; }

}  // namespace vesk::platform
