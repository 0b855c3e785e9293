// Agent-to-agent send: straight to the target's endpoint when it is
// registered and answers, else into the target's spool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// relayed: Redis acknowledged the message on the stream of the target's node
// (vesk relay); held: Redis could not be reached and the message waits in this
// machine's relay outbox until the relay forwards it.
enum class SendOutcome {
  delivered,  // the listener took responsibility (wrote or stored it)
  spooled,    // parked in the target's spool
  lost,       // neither: the spool could not be written
  too_large,  // refused: no frame can carry it (see fits_a_frame in wire.h)
  relayed,
  held,
};

// Connects with a 2 s time-out; writes only when the listening socket there is
// held by the registered process of this user, one frame within 2 s. A
// listener registered as sending receipts must then acknowledge within 8 s;
// for a one-way listener the send is finished once the frame is written.
// "delivered" means the listener took responsibility (for a one-way
// listener: its connection took the whole frame). Otherwise a registration whose process is gone is dropped and the
// message parked in the target's spool, as on any failure. Never throws for
// peer or storage failures.
//
// A message goes to `remote` first, when the caller gives one
// (relay/relay.h, remote_route): it takes the message when the target
// lives on another node, or must wait behind its mailbox. Without it the message stays on this
// machine, as the relay's own hand-overs must.
//
// `message_id` names the message (a new id when empty or not well-formed,
// see is_message_id): a listener that sends receipts gets it in the frame,
// and the spool fallback stores under it, so a message handed over twice
// with the same id is written to the host once.
// The road to other machines: called with (target, sender, body, message
// id, whether a live listener of the target runs here); an outcome when it
// took the message, none when the message stays here. For an id with a live
// listener here it takes only what must queue behind mail this machine sent
// to the id's mailbox before the listener started here, so that a direct
// delivery does not overtake it.
using RemoteRoute = std::function<std::optional<SendOutcome>(std::string_view, std::string_view, std::string_view,
                                                             std::string_view, bool)>;

// `registry`, when given, is a kept registry connection of a long-lived
// process (for the same home) for the lookup; without it the lookup opens
// the registry for this one send.
class RegistryReader;
SendOutcome send_to_agent(std::string_view target_id, std::string_view sender_id, std::string_view body,
                          std::string_view message_id = {}, const RemoteRoute& remote = {},
                          RegistryReader* registry = nullptr);

}  // namespace vesk
