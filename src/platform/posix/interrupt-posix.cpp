#include <csignal>
#include <mutex>

#include "platform/interrupt.h"

namespace vesk::platform {

namespace {
// The handler only does a lock-free atomic store, which is async-signal-safe.
std::atomic<std::atomic<bool>*> g_flag{nullptr};
std::shared_ptr<std::atomic<bool>> g_keep_alive;
std::mutex g_mutex;

extern "C" void on_interrupt(int) {
  if (std::atomic<bool>* f = g_flag.load()) f->store(true);
}
}  // namespace

bool register_console_interrupt(std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_keep_alive || !flag) return false;
  g_keep_alive = std::move(flag);
  g_flag.store(g_keep_alive.get());
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return true;
}

bool can_interrupt_children() { return true; }

}  // namespace vesk::platform
