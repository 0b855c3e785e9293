#include "send/send.h"

#include <chrono>

#include <fmt/format.h>

#include "base/ids.h"
#include "console/console.h"
#include "foundation/fatal.h"
#include "message/wire.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/socket_owner.h"
#include "storage/registry/registry.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"

namespace vesk {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};
constexpr std::chrono::milliseconds kWriteDeadline{2000};
// How long a sender waits for the receipt once its frame is written: the
// listener may first have to store the message, and its spool may be busy
// for up to sqlite::kBusyWait.
constexpr std::chrono::milliseconds kReceiptWait{8000};

enum class Direct { delivered, write_failed, not_connected, no_address };

// Under TROV_TRACE, "[SEND-TIME] STEP NS": when a step of the send ended, in
// nanoseconds of the monotonic clock every process of the machine shares, so
// that the bench can lay a `vesk send` process out against its own clock.
void trace_step(std::string_view step) {
  if (!trace_enabled()) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  write_stderr(fmt::format("[SEND-TIME] {} {}\n", step, ns.count()));
}

bool receipt_arrives(const platform::Socket& conn) {
  char byte = 0;
  if (!platform::read_exact(conn, &byte, 1, platform::Clock::now() + kReceiptWait)) return false;
  return byte == kReceiptByte;
}

// `text` is what every listener gets; one that sends receipts gets the
// message id before it.
// `alive`: the registered process was found running.
Direct try_direct(std::string_view target_id, const std::optional<AgentEndpoint>& target, bool alive,
                  std::string_view text, std::string_view message_id) {
  if (!target || !platform::is_socket_address(target->address)) return Direct::no_address;
  // A row whose process is gone is stale: whoever listens at its address
  // now is not the agent it names, even if it is one of ours.
  if (!alive) {
    trace(fmt::format("[SEND] the registration of {} names no live process\n", target_id));
    return Direct::not_connected;
  }
  trace_step("alive");
  platform::init_network();
  auto conn = platform::connect_to(target->address, kConnectTimeout);
  if (!conn) return Direct::not_connected;
  trace_step("connect");
  // Whoever listens at the address now need not be the listener that
  // registered it: once that one is gone, any local user may take its port.
  // Only a listening socket of our own user is written to, whatever it is
  // bound to and whichever of our processes holds it (a child of the
  // registered process, say): the trust boundary is the user.
  auto holder = platform::check_listener_owner(*conn);
  if (!holder) {
    trace(fmt::format("[SEND] endpoint {} of {} not trusted: {}\n", target->address, target_id, holder.error().text));
    return Direct::not_connected;
  }
  trace_step("owner");
  std::string frame = encode_frame(target->receipts ? compose_message_id(message_id, text) : std::string(text));
  auto deadline = platform::Clock::now() + kWriteDeadline;
  // Length and text in one write: the same bytes as two writes, but one
  // segment, so the listener wakes once and reads the frame in one read.
  if (!platform::write_all(*conn, frame, deadline)) return Direct::write_failed;
  // A listener that acknowledges has taken responsibility only with its receipt.
  if (target->receipts) {
    bool receipt = receipt_arrives(*conn);
    trace_step("receipt");
    return receipt ? Direct::delivered : Direct::write_failed;
  }
  // A one-way listener sends nothing back: once the frame is written, the
  // send is finished. The end of the stream follows the frame, for a
  // listener that reads until its sender closes.
  platform::shutdown_write(*conn);
  return Direct::delivered;
}

// A registration whose process is gone is removed; a live one stays, and so
// does a row registered since the lookup.
void drop_stale_registration(std::string_view target_id, const AgentEndpoint& target, const fs::path& veskery) {
  if (target.pid && !platform::process_alive(*target.pid))
    (void)unregister_stale(target_id, target.address, *target.pid, veskery);
}

}  // namespace

SendOutcome send_to_agent(std::string_view target_id, std::string_view sender_id, std::string_view body,
                          std::string_view message_id, const RemoteRoute& remote, RegistryReader* registry) {
  // A message that no frame can carry is refused whole: a listener drops an
  // oversized frame, and the spool would hand the host more than any frame.
  if (!fits_a_frame(sender_id, body)) return SendOutcome::too_large;
  trace_step("begin");
  std::string id = is_message_id(message_id) ? std::string(message_id) : new_message_id();
  fs::path veskery = registry ? registry->veskery() : veskery_dir();
  auto target = registry ? registry->lookup_endpoint(target_id) : lookup_endpoint(target_id, veskery);
  trace_step("lookup");
  // An id with no live listener here may run on another machine, now or
  // later: the remote road, when there is one, takes it (and, for one that
  // runs here, what must queue behind its mailbox).
  bool live_here = target && target->pid && platform::process_alive(*target->pid);
  if (remote)
    if (auto routed = remote(target_id, sender_id, body, id, live_here)) return *routed;
  Direct direct = try_direct(target_id, target, live_here, wire_text(sender_id, body), id);
  if (direct == Direct::delivered) return SendOutcome::delivered;
  if (direct == Direct::not_connected) drop_stale_registration(target_id, *target, veskery);
  try {
    // Under the same id: when the listener stored or wrote the message after
    // all (its receipt was lost), the spool keeps one copy.
    if (enqueue_message(target_id, sender_id, body, veskery, id)) return SendOutcome::spooled;
  } catch (const InvalidId&) {
    // A target that cannot name a spool can only be reached directly.
  }
  return SendOutcome::lost;
}

}  // namespace vesk
