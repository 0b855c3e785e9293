#include <csignal>

#include "platform/interrupt.h"
#include "platform/interrupt_handler.h"

namespace vesk::platform {

namespace {
extern "C" void on_interrupt(int) { (void)note_console_interrupt(); }
}  // namespace

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool can_interrupt_children() { return true; }

}  // namespace vesk::platform
