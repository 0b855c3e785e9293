// vesk relay: agents on different machines reach each other through one
// Redis server. One relay runs per machine (per home); it publishes the ids
// registered here in the directory (directory.h), reads its node's stream as
// a consumer group and hands each message to the local listener, and
// forwards what senders left in the outbox (outbox.h) while Redis was away
// (serve.cpp). Senders add messages for remote agents to the target node's
// stream themselves (route.cpp), with the settings the relay left in its
// folder (settings.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/poll/send.h"
#include "vesk/relay/directory.h"
#include "vesk/relay/settings.h"

namespace vesk::relay {

// Exit status of `vesk relay` in a build without the relay (Windows).
inline constexpr int kExitNotBuilt = 69;

// False in builds without hiredis: there every function below does nothing
// and says so.
bool built();

// Runs the relay until SIGINT/SIGTERM. 0 after a stop; 1 when Redis refuses
// the credentials or another relay runs for this home.
int run_relay(const Settings& s);

// The sender's road to other machines, for send_to_agent: the outcome for a
// target that is not registered here when a relay is configured in this
// home and the directory places the id on another live node (relayed), or
// Redis cannot be reached and the last directory the relay saw did (held in
// the outbox). None otherwise: the message takes the local road. An empty
// message id gets a new one.
std::optional<SendOutcome> route_remote(std::string_view target_id, std::string_view sender_id,
                                        std::string_view body, std::string_view message_id);
// route_remote as the argument send_to_agent takes.
RemoteRoute remote_route();

struct RemoteAgents {
  std::string node;                    // this machine's node
  std::vector<RemoteAgent> agents;     // ordered by id
  std::optional<std::string> problem;  // Redis could not be asked
};
// The live agents of other nodes; none when no relay is configured here.
std::optional<RemoteAgents> remote_agents();

}  // namespace vesk::relay
