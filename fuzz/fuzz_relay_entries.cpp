// Redis reply bytes in: whatever a server (or anyone who can write to it)
// answers to XREADGROUP, the relay reads it into entries without crashing,
// and an entry it would hand to a listener names a plain target in the
// stream it came from, carries a well-formed message id and fits a frame.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ids.h"
#include "foundation/text.h"
#include "message/wire.h"
#include "relay/mailbox.h"
#include "relay/redis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reply = vesk::redis::parse_reply(bytes);
  if (!reply || !*reply) return 0;
  for (const auto& e : vesk::relay::entries_of_reply(**reply)) {
    if (e.xid.empty()) std::abort();
    if (e.deleted || vesk::relay::entry_problem(e)) continue;
    std::string target = vesk::relay::field(e, "target"), sender = vesk::relay::field(e, "sender");
    if (!vesk::is_message_id(vesk::relay::field(e, "id")) || !vesk::is_plain_id(target) ||
        !vesk::valid_utf8(vesk::relay::field(e, "body")) ||
        !vesk::fits_a_frame(sender, vesk::relay::field(e, "body")))
      std::abort();
  }
  return 0;
}
