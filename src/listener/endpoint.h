// The listener's loopback endpoint: a TCP socket on 127.0.0.1 whose address
// is published in the agent registry under the listener id.
//
// One frame per connection (wire.h has the frame and its text). The receipt
// is written once the listener has written the message out or stored it in
// its spool; then the listener closes. A listener that cannot take the
// message closes without it. Senders wait for the receipt only when the
// registry row says the listener sends one (receipts = 1); older one-way
// peers neither send nor expect it.
//
// Trust boundary: right after accepting, the endpoint asks the system who
// holds the connection's other end. A peer of another user is closed without
// a byte read, and so is one whose owner lookup fails. A peer whose socket
// is closed already (it wrote its frame and closed, which the wire allows)
// names no user and is read, unless the listener runs with strict peers:
// then only a peer proven to be of its own user is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "console/warnings.h"
#include "foundation/result.h"
#include "platform/net.h"
#include "platform/socket_owner.h"
#include "storage/registry/registry.h"
#include "storage/veskery/layout.h"

namespace vesk {

namespace fs = std::filesystem;

// A connection has this long in all to deliver its frame.
inline constexpr std::chrono::milliseconds kFrameDeadline{2000};

// Who may deliver to a listener.
enum class PeerPolicy {
  // Refuse a peer known to be another user's or whose owner cannot be
  // looked up; read one whose socket is closed already (a sender that wrote
  // its frame and closed), as a closed socket names no user.
  not_other_users,
  // Read only a peer proven to be of the listener's own user.
  same_user_only,
};

// Whether a peer with this owner lookup may be read under `policy`.
bool admits(const Result<platform::SocketOwner>& owner, PeerPolicy policy);

// Whether the peer of a just-accepted connection may be read. A refusal is
// reported (at most once per interval, through `refusals`) in a warning that
// names the peer's user or says why none could be named.
bool admit_peer(const platform::Socket& conn, std::string_view listener_id, PeerPolicy policy,
                WarningGate& refusals);

// A listening loopback socket and the registry row that publishes its
// address under the listener id. The row is a Registration of its own: it
// goes when the endpoint goes, unless the listener removed or kept it before.
class LoopbackEndpoint {
 public:
  LoopbackEndpoint(LoopbackEndpoint&&) noexcept = default;
  LoopbackEndpoint& operator=(LoopbackEndpoint&&) noexcept = default;
  LoopbackEndpoint(const LoopbackEndpoint&) = delete;
  LoopbackEndpoint& operator=(const LoopbackEndpoint&) = delete;

  const std::string& id() const { return id_; }
  const platform::Socket& socket() const { return socket_; }
  std::optional<uint32_t> poll_interval_ms() const { return poll_interval_ms_; }
  const std::string& address() const { return address_; }
  WarningGate& refusals() { return refusals_; }
  Registration& registration() { return registration_; }

  // Closes the listening socket: later connections are refused at once and
  // their senders fall back to the spool.
  void stop_listening() { socket_.close(); }

 private:
  friend Result<LoopbackEndpoint> bind_endpoint(const std::string& id, std::chrono::nanoseconds poll_interval,
                                                const fs::path& veskery, const std::function<bool()>& stop);
  LoopbackEndpoint(std::string id, platform::Socket socket, std::string address, Registration registration)
      : id_(std::move(id)),
        socket_(std::move(socket)),
        address_(std::move(address)),
        registration_(std::move(registration)) {}

  std::string id_;
  std::optional<uint32_t> poll_interval_ms_;
  platform::Socket socket_;
  std::string address_;
  Registration registration_;
  WarningGate refusals_;
};

// How long a listener keeps trying to register while another connection
// holds the registry (a long transaction, a copy being taken), and to remove
// its row when it stops: each try waits sqlite::kBusyWait itself.
inline constexpr std::chrono::seconds kRegistryStartBudget{60};
inline constexpr std::chrono::seconds kRegistryStopBudget{30};

// Runs `op` until it succeeds or fails for another reason than a registry
// held by another connection (sqlite::is_busy), or `budget` has passed, or
// `stop` says so; pauses between tries on a back-off. The first lock is
// told once (the REGISTRY warning: the file held and `meanwhile`, what the
// listener does about it); giving up is told too, with `given_up`. The
// last try's result.
Status while_registry_locked(const std::function<Status()>& op, std::string_view id, const fs::path& veskery,
                             std::chrono::seconds budget, std::string_view meanwhile, std::string_view given_up,
                             const std::function<bool()>& stop = {});

// Listens on an ephemeral loopback port and registers its address in the
// registry of `veskery`, trying again while another connection holds the
// registry (while_registry_locked, within kRegistryStartBudget, until
// `stop`). Errors: "Failed to bind TCP listener: {}", "Failed to get local
// address: {}", "Failed to register address: {}".
Result<LoopbackEndpoint> bind_endpoint(const std::string& id, std::chrono::nanoseconds poll_interval,
                                       const fs::path& veskery = veskery_dir(),
                                       const std::function<bool()>& stop = {});

// One accepted connection whose frame is read without blocking.
struct InboundConnection {
  platform::Socket socket;
  platform::Clock::time_point deadline;  // its whole budget ends here
  std::string bytes;                     // what arrived so far
};
enum class FrameProgress { incomplete, complete, failed };
// Reads what has arrived, never more than the frame: complete once a whole
// frame is in `bytes`; failed when the peer closed early, announced more than
// kMaxFrameBytes or the read failed.
FrameProgress read_progress(InboundConnection& c);
// The text of a complete frame, none when it is not valid UTF-8.
std::optional<std::string> frame_text(const InboundConnection& c);
// Writes the receipt byte; failures are ignored (a one-way peer may be gone).
void send_receipt(const platform::Socket& conn);

// Reads one frame from a connected socket (shared with the fuzz harness).
std::optional<std::string> read_frame(const platform::Socket& conn, platform::Clock::time_point deadline);

}  // namespace vesk
