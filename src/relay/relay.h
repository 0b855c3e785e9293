// vesk relay: agents on different machines reach each other through one
// Redis server. Every agent id has a mailbox there (directory.h). One relay
// runs per machine (per home); it publishes who runs here (presence), reads
// the mailboxes of its live listeners as their consumer group and hands each
// message to its listener, and forwards what senders left in the outbox
// (outbox.h) while Redis was away (serve.cpp). Senders put messages for ids
// without a live listener here in their mailboxes themselves (route.cpp),
// with the settings the relay left in its folder (settings.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/directory.h"
#include "relay/settings.h"
#include "send/send.h"

namespace vesk::relay {

// Exit status of `vesk relay` in a build without the relay (Windows).
inline constexpr int kExitNotBuilt = 69;
// Exit status of a relay that Redis or the fleet refused (a wrong or missing
// password, a command its Redis user may not run, a node name another node owns, another
// relay in this home): starting it again changes nothing until someone acts,
// so a service manager must not restart it (sysexits' EX_NOPERM).
inline constexpr int kExitRefused = 77;

// False in builds without hiredis: there every function below does nothing
// and says so.
bool built();

// Runs the relay until SIGINT/SIGTERM. 0 after a stop; kExitRefused when
// Redis or the fleet refuses it.
int run_relay(const Settings& s);

// What the sender's road did with a message, and the one line the sender
// shows about it (empty when there is nothing to say).
struct Routed {
  std::optional<SendOutcome> outcome;  // none: the message takes the local road
  std::string note;
};

// The sender's road, for an id with no live listener here, when a relay has
// run in this home: the message goes to the id's mailbox in Redis (relayed),
// whether or not a listener of that id runs anywhere now; while the outbox
// still holds messages, or Redis cannot be reached or refuses, it waits in
// the outbox for the relay to forward (held). Nothing for another machine
// is kept in a spool here. An empty message id gets a new one; a message no
// listener could take, or a target that is not a plain id, takes the local road.
// With `live_here` (the id's listener runs here) the message goes to the
// mailbox only while mail from this home may still wait there (Files::behind),
// else it takes the local road.
Routed route_remote(std::string_view target_id, std::string_view sender_id, std::string_view body,
                    std::string_view message_id, bool live_here = false);
// route_remote as the argument send_to_agent takes; its note goes to `note`
// when one is given.
RemoteRoute remote_route(std::string* note = nullptr);

struct RemoteAgents {
  std::string node;                    // this machine's node
  std::vector<RemoteAgent> agents;     // ordered by id
  std::optional<std::string> problem;  // Redis could not be asked
};
// The agents the directory places on other nodes, live or away; none when
// no relay ran in this home.
std::optional<RemoteAgents> remote_agents();

}  // namespace vesk::relay
