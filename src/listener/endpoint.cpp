#include "listener/endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/backoff.h"
#include "console/warnings.h"
#include "foundation/text.h"
#include "message/wire.h"
#include "platform/process.h"
#include "platform/socket_owner.h"
#include "sqlite/sqlite.h"
#include "storage/registry/registry.h"
#include "storage/veskery/layout.h"

namespace vesk {

namespace {

// Back-off between tries on a held registry: 100 ms, then 250 ms doubling
// to 2 s, spread over their upper quarter.
constexpr BackoffPolicy kRegistryRetry{std::chrono::milliseconds(100), std::chrono::milliseconds(250),
                                       std::chrono::milliseconds(2000), 0.25};

// Sleeps for `pause` in short steps, ending early once `stop` says so.
void pause_unless(std::chrono::milliseconds pause, const std::function<bool()>& stop) {
  auto until = std::chrono::steady_clock::now() + pause;
  constexpr std::chrono::milliseconds kStep{50};
  while (!(stop && stop())) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStep));
  }
}

// "; held by pid N, NAME" for each process the system names as holding
// the registry's write lock (its -shm file in WAL mode); "" when it names
// none.
std::string holders_text(const fs::path& registry) {
  fs::path shm = registry;
  shm += "-shm";
  std::string text;
  for (uint32_t pid : platform::write_lock_holders({registry, shm})) {
    text += text.empty() ? "; held by " : ", ";
    auto name = platform::process_image_name(pid);
    text += name ? fmt::format("pid {}, {}", pid, escape_controls(*name)) : fmt::format("pid {}", pid);
  }
  return text;
}

}  // namespace

Status while_registry_locked(const std::function<Status()>& op, std::string_view id, const fs::path& veskery,
                             std::chrono::seconds budget, std::string_view meanwhile, std::string_view given_up,
                             const std::function<bool()>& stop) {
  const auto give_up = std::chrono::steady_clock::now() + budget;
  const fs::path registry = registry_path(veskery);
  const std::string file = path_text(registry);
  Backoff backoff(kRegistryRetry);
  WarningGate told;
  for (;;) {
    Status s = op();
    if (s || !sqlite::is_busy(s.error())) return s;
    std::string cause = s.error().text + holders_text(registry);
    if (std::chrono::steady_clock::now() >= give_up || (stop && stop())) {
      warn<Warning::registry_locked>(told, id, file, cause, given_up);
      return s;
    }
    warn<Warning::registry_locked>(told, id, file, cause, meanwhile);
    pause_unless(backoff.next(), stop);
  }
}

Result<LoopbackEndpoint> bind_endpoint(const std::string& id, std::chrono::nanoseconds poll_interval,
                                       const fs::path& veskery, const std::function<bool()>& stop) {
  platform::init_network();
  auto sock = platform::listen_loopback();
  if (!sock) return Error{fmt::format("Failed to bind TCP listener: {}", sock.error().text)};
  auto addr = platform::local_address(*sock);
  if (!addr) return Error{fmt::format("Failed to get local address: {}", addr.error().text)};
  std::optional<Registration> row;
  Status registered = while_registry_locked(
      [&]() -> Status {
        auto r = Registration::acquire(id, *addr, veskery);
        if (!r) return r.error();
        row.emplace(std::move(*r));
        return {};
      },
      id, veskery, kRegistryStartBudget,
      fmt::format("registering is tried again for up to {} s", kRegistryStartBudget.count()),
      fmt::format("gave up registering after {} s", kRegistryStartBudget.count()), stop);
  if (!registered) return Error{fmt::format("Failed to register address: {}", registered.error().text)};
  LoopbackEndpoint ep(id, std::move(*sock), std::move(*addr), std::move(*row));
  ep.poll_interval_ms_ = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(poll_interval).count());
  return ep;
}

std::optional<std::string> read_frame(const platform::Socket& conn, platform::Clock::time_point deadline) {
  char head[4];
  if (!platform::read_exact(conn, head, 4, deadline)) return std::nullopt;
  uint32_t len = frame_length(std::string_view(head, 4));
  if (len > kMaxFrameBytes) return std::nullopt;  // "Message too large: {len} bytes"; never shown
  std::string text(len, '\0');
  if (len > 0 && !platform::read_exact(conn, text.data(), len, deadline)) return std::nullopt;
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

bool admits(const Result<platform::SocketOwner>& owner, PeerPolicy policy) {
  if (!owner) return false;  // a live peer of another user is among the reasons a lookup fails
  if (owner->held) return owner->same_user;
  return policy == PeerPolicy::not_other_users;  // a closed socket names no user
}

bool admit_peer(const platform::Socket& conn, std::string_view listener_id, PeerPolicy policy,
                WarningGate& refusals) {
  auto owner = platform::peer_owner(conn);
  if (admits(owner, policy)) return true;
  std::string why;
  if (!owner)
    why = fmt::format("connection closed unread: its owner cannot be determined ({})", owner.error().text);
  else if (!owner->held)
    why = "connection closed unread: strict peers, and its owner cannot be determined (the peer's socket is not "
          "held open by any process)";
  else
    why = fmt::format("connection from {} (not this listener's user) closed unread", owner->user);
  warn<Warning::peer_refused>(refusals, listener_id, why);
  return false;
}

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// The first read takes up to this much: most frames arrive whole in it, so
// they cost one read instead of a header read and a body read. Bytes past
// the frame are not looked at (a sender writes one frame per connection).
constexpr size_t kFirstRead = 4096;

}  // namespace

FrameProgress read_progress(InboundConnection& c) {
  while (true) {
    size_t want = kFirstRead;  // until the header is in; its length then says how much more
    if (c.bytes.size() >= 4) {
      uint32_t len = frame_length(c.bytes);
      if (len > kMaxFrameBytes) return FrameProgress::failed;
      want = 4 + size_t{len};
      if (c.bytes.size() >= want) return FrameProgress::complete;
    }
    size_t n = std::min(want - c.bytes.size(), kReadChunk);
    size_t old = c.bytes.size();
    c.bytes.resize(old + n);
    auto got = platform::read_available(c.socket, c.bytes.data() + old, n);
    c.bytes.resize(old + (got && *got ? **got : 0));
    if (!got || (*got && **got == 0)) return FrameProgress::failed;
    if (!*got) return FrameProgress::incomplete;
  }
}

std::optional<std::string> frame_text(const InboundConnection& c) { return decode_frame(c.bytes); }

void send_receipt(const platform::Socket& conn) {
  (void)platform::write_all(conn, std::string_view(&kReceiptByte, 1), platform::Clock::now());
}

}  // namespace vesk
