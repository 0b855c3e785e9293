/*
 * Chains a few library calls per function and keeps no state of its own. Functions that take only
 * an id find their file through idle_marker_path or info_path, while lookup_address is told which
 * veskery to read.
 */
#include "shortcuts.h"

#include "alarms/alarms.h"
#include "console/console.h"
#include "message/delivery.h"
#include "message/event.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "storage/registry/registry.h"
#include "storage/veskery/history.h"
#include "storage/veskery/layout.h"

namespace vesk {

std::optional<std::string> lookup_address(std::string_view id, const fs::path& veskery) {
  auto row = lookup_endpoint(id, veskery);
  if (!row) return std::nullopt;
  return row->address;
}

bool idle_marker_exists(std::string_view id) { return platform::exists(idle_marker_path(id)); }

bool update_project_history(std::string_view id, const std::vector<std::string>& names, const std::string& branch) {
  return update_project_history_at(info_path(id), names, branch);
}

bool fire_alarm(const AlarmEntry& entry, std::string_view key, std::string_view id) {
  return fire_alarms({{entry, std::string(key)}}, id);
}

bool emit_event(std::string_view own_id, std::string_view sender, std::string_view body, bool psyche) {
  auto delivery = classify_delivery(own_id, sender, body, {});
  // A message that classifies to nothing counts as success, so false comes only from a failed
  // write.
  return !delivery || write_stdout(render_event(*delivery, psyche));
}

std::optional<std::string> receive_one(LoopbackEndpoint& endpoint, PeerPolicy policy,
                                       std::chrono::milliseconds deadline) {
  auto conn = platform::accept_connection(endpoint.socket());
  if (!conn) return std::nullopt;
  if (!admit_peer(*conn, endpoint.id(), policy, endpoint.refusals())) return std::nullopt;
  // Reached only after admit_peer agreed, so no frame is read from a refused peer. The deadline is
  // fixed here, and time spent waiting for a connection does not shorten it.
  return read_frame(*conn, platform::Clock::now() + deadline);
  // The connection closes here, whether the read succeeded or not.
}

}  // namespace vesk
