/*
 * Decides whether an id has a running listener from the process ids recorded for it, in the
 * registry first, then in its perch.
 */
#include "storage/registry/listener_alive.h"

#include "platform/fs.h"
#include "platform/process.h"
#include "storage/registry/registry.h"
#include "storage/veskery/layout.h"
#include "storage/veskery/perch.h"

namespace vesk {

std::optional<uint32_t> live_listener_pid(const fs::path& veskery, const std::string& id) {
  fs::path perch = perch_in(veskery, id);
  if (!platform::exists(perch)) return std::nullopt;
  const uint32_t own = platform::current_pid();
  // A dead pid, or the caller's own, falls through to the perch's files.
  if (auto pid = lookup_pid(id, veskery); pid && *pid != own && platform::process_alive(*pid)) return pid;
  if (!platform::exists(perch / kReadyFile)) return std::nullopt;
  return active_listener_pid(perch, own);
}

bool registered_and_alive(const std::string& id, const fs::path& veskery) {
  auto pid = lookup_pid(id, veskery);
  // Here the caller's own process counts too.
  return pid && platform::process_alive(*pid);
}

}  // namespace vesk
