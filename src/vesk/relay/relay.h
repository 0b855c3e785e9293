// vesk relay: agents on different machines reach each other through one
// Redis server. One relay runs per machine (per home); it publishes the ids
// registered here in the directory (directory.h), reads its node's stream as
// a consumer group and hands each message to the local listener, and
// forwards what senders left in the outbox (outbox.h) while Redis was away.
// Senders add messages for remote agents to the target node's stream
// themselves (route_remote), with the settings the relay left in its folder:
//
//   <home>/relay/config.json   {"url", "node"} of the last relay started here
//   <home>/relay/password      the Redis password it was given (0600), if any
//   <home>/relay/outbox.db     outbox and the cached directory (outbox.h)
//   <home>/relay/relay.lock    held by the running relay: one per home
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/foundation/result.h"
#include "vesk/poll/send.h"
#include "vesk/relay/directory.h"
#include "vesk/relay/redis.h"

namespace vesk::relay {

namespace fs = std::filesystem;

// Exit status of `vesk relay` in a build without the relay (Windows).
inline constexpr int kExitNotBuilt = 69;

// False in builds without hiredis: there every function below does nothing
// and says so.
bool built();

struct Settings {
  std::string url;
  redis::Address address;
  std::string node;
  std::optional<std::string> password;
};

// The settings of `vesk relay`: the URL from --redis, else VESK_REDIS_URL;
// the node from --node, else the host name; the password from the file, else
// VESK_REDIS_PASSWORD. An error text for what is missing or wrong, including
// a missing password for a server that is not on this machine.
Result<Settings> resolve_settings(std::optional<std::string> url, std::optional<std::string> node,
                                  std::optional<fs::path> password_file);

// Runs the relay until SIGINT/SIGTERM. 0 after a stop; 1 when Redis refuses
// the credentials or another relay runs for this home.
int run_relay(const Settings& s);

// For send_to_agent: the outcome for a target that is not registered here
// when a relay is configured in this home and the directory places the id on
// another live node (relayed), or Redis cannot be reached and the last
// directory the relay saw did (held in the outbox). None otherwise: the
// message takes the local road. An empty message id gets a new one.
std::optional<SendOutcome> route_remote(std::string_view target_id, std::string_view sender_id,
                                        std::string_view body, std::string_view message_id);

struct RemoteAgents {
  std::string node;                    // this machine's node
  std::vector<RemoteAgent> agents;     // ordered by id
  std::optional<std::string> problem;  // Redis could not be asked
};
// The live agents of other nodes; none when no relay is configured here.
std::optional<RemoteAgents> remote_agents();

}  // namespace vesk::relay
