// Agent-to-agent send: straight to the target's endpoint when it is
// registered and answers, else into the target's spool.
#pragma once

#include <string_view>

namespace vesk {

enum class SendOutcome { delivered, spooled, lost };

// Connects with a 2 s time-out; writes only when the listening socket there is
// held by the registered process of this user, one frame within 2 s. A
// listener registered as sending receipts must then acknowledge within 8 s;
// for a one-way listener the send is finished once both writes completed.
// "delivered" means the listener took responsibility (for a one-way
// listener: its connection took the whole frame). Otherwise a registration whose process is gone is dropped and the
// message parked in the target's spool, as on any failure. Never throws for
// peer or storage failures.
SendOutcome send_to_agent(std::string_view target_id, std::string_view sender_id, std::string_view body);

// The frame text: reply-to framed with a final line feed, or body + line feed
// when there is no sender.
std::string wire_text(std::string_view sender_id, std::string_view body);

}  // namespace vesk
