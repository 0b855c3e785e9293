// The sender's road to another machine: what send_to_agent does with a
// message for an id that no listener here registered.
#include <fmt/format.h>

#include "common/base/ids.h"
#include "common/foundation/text.h"
#include "vesk/poll/console.h"
#include "vesk/poll/wire.h"
#include "vesk/relay/outbox.h"
#include "vesk/relay/relay.h"

namespace vesk::relay {

std::optional<SendOutcome> route_remote(std::string_view target_id, std::string_view sender_id,
                                        std::string_view body, std::string_view message_id) {
  Files files = home_files();
  auto s = load_settings(files);
  if (!s) return std::nullopt;
  // What no listener could take is not sent anywhere; the local road spools it.
  if (!valid_utf8(body) || wire_text(sender_id, body).size() > kMaxFrameBytes) return std::nullopt;
  std::string mid = message_id.empty() ? new_message_id() : std::string(message_id);
  std::optional<std::string> remote;
  Link link = connect(*s, false);
  if (link.conn) {
    auto node = place(*link.conn, target_id);
    if (node) {
      if (!node->has_value() || **node == s->node) return std::nullopt;
      auto added = add_to_stream(*link.conn, **node, mid, target_id, sender_id, body, s->node);
      if (added) return SendOutcome::relayed;
      trace(fmt::format("[SEND] XADD for {} on {} failed: {}\n", target_id, **node, added.error().text));
      remote = **node;
    }
  }
  // Redis cannot be reached (or did not take the message): the directory the
  // relay saw last decides whether the target lives elsewhere.
  if (!remote) remote = cached_node(files, target_id);
  if (!remote || *remote == s->node) return std::nullopt;
  auto db = open_outbox(files);
  if (!db || !store_outbox(*db, mid, target_id, sender_id, body)) return std::nullopt;
  return SendOutcome::held;
}

RemoteRoute remote_route() { return route_remote; }

std::optional<RemoteAgents> remote_agents() {
  auto s = load_settings(home_files());
  if (!s) return std::nullopt;
  RemoteAgents out;
  out.node = s->node;
  Link link = connect(*s, true);
  if (!link.conn) {
    out.problem = fmt::format("Redis at {}: {}", redis::address_text(s->address), link.problem);
    return out;
  }
  auto live = live_entries(*link.conn);
  if (!live) {
    out.problem = live.error().text;
    return out;
  }
  for (auto& e : *live)
    if (e.node != s->node) out.agents.push_back(std::move(e));
  return out;
}

}  // namespace vesk::relay
