// The bookkeeping of the one console-interrupt flag, the same on every
// platform; the forms install the system's handler that raises it.
#include <mutex>

#include "platform/interrupt.h"
#include "platform/interrupt_handler.h"

namespace vesk::platform {

namespace {
// The handler only loads and stores lock-free atomics, which is
// async-signal-safe.
std::atomic<std::atomic<bool>*> g_flag{nullptr};
std::shared_ptr<std::atomic<bool>> g_keep_alive;
std::mutex g_mutex;
}  // namespace

bool note_console_interrupt() {
  std::atomic<bool>* f = g_flag.load();
  if (!f) return false;
  f->store(true);
  return true;
}

bool register_console_interrupt(std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_keep_alive || !flag) return false;
  g_keep_alive = std::move(flag);
  g_flag.store(g_keep_alive.get());
  install_interrupt_handler();
  return true;
}

}  // namespace vesk::platform
