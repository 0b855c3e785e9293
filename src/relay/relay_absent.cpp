// The relay in a build without hiredis (Windows): `vesk relay` says it is not
// here, and senders keep every message on the local road.
#include "relay/relay.h"

namespace vesk::relay {

bool built() { return false; }

Result<Settings> resolve_settings(std::optional<std::string>, std::optional<std::string>, std::optional<fs::path>) {
  return Error{"the relay is not in this build"};
}

int run_relay(const Settings&) { return kExitNotBuilt; }

Routed route_remote(std::string_view, std::string_view, std::string_view, std::string_view, bool) { return {}; }

RemoteRoute remote_route(std::string*) { return {}; }

std::optional<RemoteAgents> remote_agents() { return std::nullopt; }

}  // namespace vesk::relay
