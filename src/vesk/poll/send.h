// Agent-to-agent send: straight to the target's endpoint when it is
// registered and answers, else into the target's spool.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// relayed: Redis acknowledged the message on the stream of the target's node
// (vesk relay); held: Redis could not be reached and the message waits in this
// machine's relay outbox until the relay forwards it.
enum class SendOutcome { delivered, spooled, lost, relayed, held };

// Connects with a 2 s time-out; writes only when the listening socket there is
// held by the registered process of this user, one frame within 2 s. A
// listener registered as sending receipts must then acknowledge within 8 s;
// a one-way listener must read the frame and close within 2 s. "delivered"
// means the listener took responsibility (for a one-way listener: read the
// frame). Otherwise a registration whose process is gone is dropped and the
// message parked in the target's spool, as on any failure. Never throws for
// peer or storage failures.
// A target registered on no listener here goes to the relay first
// (relay/relay.h, route_remote), which takes it when it lives on another node.
// The message id travels with a relayed message; an empty one is made anew.
SendOutcome send_to_agent(std::string_view target_id, std::string_view sender_id, std::string_view body,
                          std::string_view message_id = {});

// A new message id: 32 random lowercase hex digits.
std::string new_message_id();

// The frame text: reply-to framed with a final line feed, or body + line feed
// when there is no sender.
std::string wire_text(std::string_view sender_id, std::string_view body);

}  // namespace vesk
