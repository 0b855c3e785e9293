// The endpoint's side of the loop: connections are accepted and read as far
// as their frames have arrived; each complete message is handed to the
// output, which writes it straight out or stores it, and acknowledged once
// either is done, whatever the host does.
#include <fmt/format.h>

#include <algorithm>

#include "base/ids.h"
#include "console/console.h"
#include "console/warnings.h"
#include "listener/state.h"
#include "message/wire.h"

namespace vesk::listener {

namespace {

// Connections read at once. Beyond this the rest wait in the kernel's
// backlog, unaccepted: a sender that wrote its frame whole and closed has no
// other road, so a connection is never accepted only to be closed unread.
constexpr size_t kMaxOpenConnections = 128;
// How long an orderly stop keeps reading connections already made to it.
constexpr std::chrono::milliseconds kStopIntakeWindow{1000};
// A frame that may have waited unread this long may come from a sender that
// stopped waiting for its receipt (vesk send waits 8 s, and a store here can
// take sqlite::kBusyWait more): its connection is looked at first.
constexpr std::chrono::seconds kStaleFrame{3};

bool intake_full(const Listener& l) { return l.intake.open.size() >= kMaxOpenConnections; }

// Reported when the bound is first reached, then at most once per
// kWarningInterval, with the number of times it was reached since.
void warn_full(Listener& l) { warn<Warning::connections>(l.intake.full, l.id(), kMaxOpenConnections); }

// A message read from the endpoint, with the connection that awaits its
// receipt.
struct Incoming {
  HostOutput::Handed handed;
  platform::Socket conn;
};

// Takes queued connections up to the open bound; returns how many it took.
// A failed accept (out of descriptors, say) leaves the rest queued and keeps
// the endpoint out of the next wait, so the loop does not spin on a queue it
// cannot take.
size_t accept_queued(Listener& l) {
  if (!l.endpoint.socket().valid()) return 0;
  for (size_t taken = 0;; ++taken) {
    if (intake_full(l)) {
      warn_full(l);
      return taken;
    }
    auto conn = platform::accept_pending(l.endpoint.socket());
    if (!conn) {
      l.intake.accept_backoff = true;
      return taken;
    }
    if (!*conn) return taken;
    // Another user's connection is closed unread.
    auto policy = l.options.strict_peers ? PeerPolicy::same_user_only : PeerPolicy::not_other_users;
    if (!admit_peer(**conn, l.id(), policy, l.endpoint.refusals())) continue;
    l.intake.open.push_back(InboundConnection{std::move(**conn), platform::Clock::now() + kFrameDeadline, {}});
  }
}

// A frame's text: its id line when it has one (else a new id), its sender
// and its body. Only a sender that waits for the receipt sends the id line
// (wire.h).
HostOutput::Handed message_of_frame(std::string_view text) {
  std::string id;
  bool awaits_receipt = false;
  if (auto with_id = split_message_id(text)) {
    id = std::move(with_id->first);
    text = with_id->second;
    awaits_receipt = true;
  } else {
    id = new_message_id();
  }
  auto [sender, body] = split_reply_to(text);
  return {{std::move(sender), std::move(body), std::move(id)}, awaits_receipt};
}

// A sender that waits for its receipt holds its connection open until the
// receipt comes or its wait is over; one that closed has already stored the
// message itself or reported it lost.
bool sender_gave_up(const platform::Socket& conn) {
  char byte = 0;
  auto got = platform::read_available(conn, &byte, 1);
  return !got || (*got && **got == 0);
}

// A frame that is not valid UTF-8 cannot become a record: it is dropped,
// without a receipt, and reported at most once per kWarningInterval.
void warn_bad_frame(Listener& l) { warn<Warning::frame_dropped>(l.intake.bad_frames, l.id()); }

// Reads every open connection as far as it has arrived; returns the
// messages whose frames are complete. Failed and expired connections close.
std::vector<Incoming> read_open(Listener& l) {
  std::vector<Incoming> done;
  auto now = platform::Clock::now();
  std::erase_if(l.intake.open, [&](InboundConnection& c) {
    FrameProgress progress = read_progress(c);
    if (progress == FrameProgress::incomplete) return now >= c.deadline;
    if (progress == FrameProgress::complete) {
      if (auto text = frame_text(c)) {
        done.push_back({message_of_frame(*text), std::move(c.socket)});
      } else {
        warn_bad_frame(l);
      }
    }
    return true;
  });
  return done;
}

// A message written or stored gets its receipt; one that could not be
// stored gets none (its sender falls back to the spool itself; a one-way
// peer's is kept by the output to retry). The connections close either way.
void answer(std::vector<Incoming>& incoming, const std::vector<bool>& safe) {
  for (size_t i = 0; i < incoming.size(); ++i)
    if (safe[i]) send_receipt(incoming[i].conn);
  incoming.clear();
}

// The messages to hand over. After the loop was held long enough for a
// sender to give up on its receipt (`stale`), one whose sender closed its
// connection is left out: its sender has stored it itself or reported it
// lost, and a copy kept here could contradict what it reported. (Read
// promptly, a frame with an id line is taken even when its sender closed at
// once.)
std::vector<HostOutput::Handed> messages_of(Listener& l, std::vector<Incoming>& incoming, bool stale) {
  std::erase_if(incoming, [&](const Incoming& in) {
    if (!stale || !in.handed.awaits_receipt || !sender_gave_up(in.conn)) return false;
    trace(fmt::format("[INTAKE] {}: the sender of {} stopped waiting; left to it\n", l.id(), in.handed.message.id));
    return true;
  });
  std::vector<HostOutput::Handed> messages;
  for (auto& in : incoming) messages.push_back(std::move(in.handed));
  return messages;
}

}  // namespace

std::optional<Clock::time_point> nearest_frame_deadline(const Intake& intake) {
  std::optional<Clock::time_point> at;
  for (const auto& c : intake.open) at = std::min(at.value_or(c.deadline), c.deadline);
  return at;
}

void wait_for_traffic(Listener& l, std::chrono::nanoseconds wait, bool loop_wait) {
  std::vector<platform::WaitItem>& items = l.intake.waits;
  items.clear();
  // While the open bound is reached, new connections stay in the backlog
  // until one of the open ones finishes or runs out of time.
  bool with_endpoint = !l.intake.accept_backoff && !intake_full(l) && l.endpoint.socket().valid();
  l.intake.accept_backoff = false;
  if (with_endpoint) items.push_back({&l.endpoint.socket()});
  for (const auto& c : l.intake.open) items.push_back({&c.socket});
  const platform::Socket* watch = loop_wait ? wake_waitable(l.wake) : nullptr;
  size_t watch_at = items.size();
  if (watch) items.push_back({watch});
  // Stays readable once an interrupt came, so the wait is over at once
  // however shortly before it the interrupt landed.
  if (loop_wait && l.interrupt) items.push_back({l.interrupt});
  // A record the host has not taken whole goes on as soon as standard
  // output can take more, or ends the listener once it is broken.
  if (loop_wait && l.output.writing()) items.push_back(stdout_wait_item());
  if (loop_wait) l.intake.unheard = Clock::now() - l.intake.last_read;
  platform::wait_any_readable(items, wait);
  if (loop_wait) l.intake.wait_end = Clock::now();
  l.intake.endpoint_ready = with_endpoint && items[0].ready;
  l.wake_notified = watch && items[watch_at].ready;
}

// The connections already made (queued or open) are read for up to
// kStopIntakeWindow, what arrives is spooled and acknowledged, and the
// endpoint stops listening, so later senders are refused at once and fall
// back to the spool themselves.
void take_in_queued(Listener& l) {
  if (!l.endpoint.socket().valid()) return;
  auto until = platform::Clock::now() + kStopIntakeWindow;
  while (true) {
    size_t taken = accept_queued(l);
    auto done = read_open(l);
    auto messages = messages_of(l, done, platform::Clock::now() - l.intake.last_read >= kStaleFrame);
    answer(done, l.output.store(std::move(messages)));
    auto now = platform::Clock::now();
    // Done once nothing is open and the backlog gave nothing more.
    if ((l.intake.open.empty() && taken == 0) || now >= until) break;
    auto end = std::min(until, nearest_frame_deadline(l.intake).value_or(until));
    wait_for_traffic(l, std::max<std::chrono::nanoseconds>(end - now, std::chrono::nanoseconds::zero()));
  }
  l.intake.open.clear();
  l.endpoint.stop_listening();
  if (l.output.kept() > 0) warn<Warning::spool_unstored_at_stop>(l.id(), l.output.kept());
}

std::optional<Ending> intake(Listener& l) {
  if (l.intake.endpoint_ready) accept_queued(l);
  auto incoming = read_open(l);
  auto now = Clock::now();
  bool stale = l.intake.unheard + (now - l.intake.wait_end) >= kStaleFrame;
  l.intake.last_read = now;
  if (incoming.empty() && !l.output.retry_due(now)) return std::nullopt;
  auto messages = messages_of(l, incoming, stale);
  // Each receipt goes out as soon as its message is written or stored.
  WriteResult result = l.output.take(std::move(messages), [&](size_t i) { send_receipt(incoming[i].conn); });
  incoming.clear();
  switch (result) {
    case WriteResult::host_gone: return stop_output_lost(l);
    case WriteResult::not_now: return std::nullopt;
    case WriteResult::written: break;
  }
  if (!l.output.writing()) return end_delivery(l);
  return std::nullopt;
}

}  // namespace vesk::listener
