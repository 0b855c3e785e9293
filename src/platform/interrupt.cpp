// The bookkeeping of the console-interrupt flags, the same on every
// platform; the forms install the system's handler that raises them.
#include <mutex>

#include "platform/interrupt.h"
#include "platform/interrupt_handler.h"

namespace vesk::platform {

namespace {

// The registered flags, newest first. Nodes are only ever added (under
// g_mutex) and never freed, so the handler can walk the list without a
// lock: it only loads and stores lock-free atomics, which is
// async-signal-safe.
struct FlagNode {
  std::shared_ptr<std::atomic<bool>> flag;
  FlagNode* next = nullptr;
};
std::atomic<FlagNode*> g_flags{nullptr};
std::atomic<bool> g_interrupted{false};
Socket g_waitable;  // the reading end; set once, before the handler is installed
std::mutex g_mutex;

}  // namespace

bool note_console_interrupt() {
  FlagNode* node = g_flags.load();
  if (!node) return false;
  g_interrupted.store(true);
  for (; node; node = node->next) node->flag->store(true);
  raise_interrupt_waitable();
  return true;
}

bool register_console_interrupt(std::shared_ptr<std::atomic<bool>> flag) {
  if (!flag) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  bool first = g_flags.load() == nullptr;
  if (first)
    if (auto w = open_interrupt_waitable()) g_waitable = std::move(*w);
  auto* node = new FlagNode{flag, g_flags.load()};  // kept for the process (see FlagNode)
  g_flags.store(node);
  if (first) install_interrupt_handler();
  if (g_interrupted.load()) flag->store(true);
  return true;
}

const Socket* console_interrupt_waitable() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_waitable.valid() ? &g_waitable : nullptr;
}

}  // namespace vesk::platform
