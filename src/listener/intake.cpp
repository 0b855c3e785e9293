// The endpoint's side of the loop: connections are accepted and read as far
// as their frames have arrived; each complete message is written straight
// out or stored, and acknowledged once either is done, whatever the host does.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/ids.h"
#include "console/console.h"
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

bool intake_full(const Listener& l) { return l.intake.open.size() >= kMaxOpenConnections; }

// Reported when the bound is first reached, then at most once per
// kRefusalWarningGap, with the number of times it was reached since.
void warn_full(Listener& l) {
  auto earlier = note_refusal(l.intake.full, platform::Clock::now());
  if (!earlier) return;
  std::string more = *earlier ? fmt::format(" ({} more times since the last warning)", *earlier) : "";
  print_warning(fmt::format("CONNECTIONS:{} {} connections open; later ones wait in the backlog{}", l.id(),
                            kMaxOpenConnections, more));
}

// Takes queued connections up to the open bound; returns how many it took.
// A failed accept (out of descriptors, say) leaves the rest queued and keeps
// the endpoint out of the next wait, so the loop does not spin on a queue it
// cannot take.
size_t accept_queued(Listener& l) {
  if (!l.endpoint || !l.endpoint->socket().valid()) return 0;
  for (size_t taken = 0;; ++taken) {
    if (intake_full(l)) {
      warn_full(l);
      return taken;
    }
    auto conn = platform::accept_pending(l.endpoint->socket());
    if (!conn) {
      l.intake.accept_backoff = true;
      return taken;
    }
    if (!*conn) return taken;
    // Another user's connection is closed unread.
    auto policy = l.options.strict_peers ? PeerPolicy::same_user_only : PeerPolicy::not_other_users;
    if (!admit_peer(**conn, l.id(), policy, l.endpoint->refusals())) continue;
    l.intake.open.push_back(InboundConnection{std::move(**conn), platform::Clock::now() + kFrameDeadline, {}});
  }
}

// A frame's text: its id line when it has one (else a new id), its sender
// and its body.
Message message_of_frame(std::string_view text) {
  std::string id;
  if (auto with_id = split_message_id(text)) {
    id = std::move(with_id->first);
    text = with_id->second;
  } else {
    id = new_message_id();
  }
  auto [sender, body] = split_reply_to(text);
  return {std::move(sender), std::move(body), std::move(id)};
}

// A frame that is not valid UTF-8 cannot become a record: it is dropped,
// without a receipt, and reported at most once per kRefusalWarningGap.
void warn_bad_frame(Listener& l, platform::Clock::time_point now) {
  auto earlier = note_refusal(l.intake.bad_frames, now);
  if (!earlier) return;
  std::string more = *earlier ? fmt::format(" ({} more since the last warning)", *earlier) : "";
  print_warning(fmt::format("FRAME_DROPPED:{} a frame that is not valid UTF-8 was dropped unanswered{}", l.id(), more));
}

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
        warn_bad_frame(l, now);
      }
    }
    return true;
  });
  return done;
}

// A frame's id that already names another message (another sender or body,
// as the host sees them) would make this one look like a repeat of it and be
// dropped: it gets a fresh id. A true repeat (same id, sender and body) keeps its id, and the
// store and the direct write keep it to one copy. Asked right before the
// message is written or stored, so it sees the ones before it in its batch.
// Returns whether the spool holds the message's (final) id, none when the
// spool could not tell, so the direct write need not ask again.
std::optional<bool> renew_reused_id(Listener& l, Message& m) {
  std::optional<bool> held;
  bool other = l.output.id_names_other(m);
  if (!other) {
    // A sender's own store keeps the body as it was sent; a frame's is in
    // the host's form already. Compared in that one form.
    if (auto stored = l.spool->stored_under(m.id)) {
      held = stored->has_value();
      other = *stored && host_form((*stored)->sender, (*stored)->body) != std::pair(m.sender, m.body);
    }
  }
  if (!other) return held;
  std::string fresh = new_message_id();
  trace(fmt::format("[INTAKE] {}: id {} already names another message; this one is {}\n", l.id(), m.id, fresh));
  m.id = std::move(fresh);
  return false;
}

// Stores a message in the listener's own spool; one that cannot be stored is
// kept in memory (one warning) and retried on later iterations.
bool store(Listener& l, Message& m) {
  renew_reused_id(l, m);
  if (l.spool->enqueue(m.sender, m.body, m.id)) return true;
  if (!l.intake.warned_unstored) {
    print_warning(fmt::format("SPOOL:{} cannot store a message; keeping it in memory and retrying", l.id()));
    l.intake.warned_unstored = true;
  }
  return false;
}

}  // namespace

void acknowledge(Incoming& in) {
  if (in.conn) send_receipt(*in.conn);
  in.conn.reset();
}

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
  bool with_endpoint = !l.intake.accept_backoff && !intake_full(l) && l.endpoint && l.endpoint->socket().valid();
  l.intake.accept_backoff = false;
  if (with_endpoint) items.push_back({&l.endpoint->socket()});
  for (const auto& c : l.intake.open) items.push_back({&c.socket});
  const platform::Socket* watch = loop_wait ? wake_waitable(l.wake) : nullptr;
  if (watch) items.push_back({watch});
  // Stays readable once an interrupt came, so the wait is over at once
  // however shortly before it the interrupt landed.
  if (loop_wait && l.interrupt) items.push_back({l.interrupt});
  platform::wait_any_readable(items, wait);
  l.intake.endpoint_ready = with_endpoint && items[0].ready;
  size_t watch_at = items.size() - (loop_wait && l.interrupt ? 2 : 1);
  l.wake_notified = watch && items[watch_at].ready;
}

// A message that cannot be stored gets no receipt: its sender falls back to
// the spool itself, and the listener keeps a copy to retry.
void store_all(Listener& l, std::vector<Incoming>& incoming) {
  auto& kept = l.intake.unstored;
  std::vector<Message> retry = std::move(kept);
  kept.clear();
  // Once one fails the rest wait behind it, so they keep their order.
  for (auto& m : retry)
    if (!kept.empty() || !store(l, m)) kept.push_back(std::move(m));
  for (auto& in : incoming) {
    if (kept.empty() && store(l, in.message)) {
      acknowledge(in);
      continue;
    }
    kept.push_back(std::move(in.message));
    in.conn.reset();
  }
  if (kept.empty()) l.intake.warned_unstored = false;
  schedule_retries(l);
}

void schedule_retries(Listener& l) {
  if (l.intake.unstored.empty() && !l.output.owes_records()) {
    l.intake.store_retry.reset();
    l.intake.store_retry_at.reset();
  } else {
    l.intake.store_retry_at = Clock::now() + l.intake.store_retry.next();
  }
}

bool retry_due(const Listener& l, Clock::time_point now) {
  if (l.intake.unstored.empty() && !l.output.owes_records()) return false;
  return !l.intake.store_retry_at || now >= *l.intake.store_retry_at;
}

// The connections already made (queued or open) are read for up to
// kStopIntakeWindow, what arrives is spooled and acknowledged, and the
// endpoint stops listening, so later senders are refused at once and fall
// back to the spool themselves.
void take_in_queued(Listener& l) {
  if (!l.endpoint || !l.endpoint->socket().valid()) return;
  auto until = platform::Clock::now() + kStopIntakeWindow;
  while (true) {
    size_t taken = accept_queued(l);
    auto done = read_open(l);
    store_all(l, done);
    auto now = platform::Clock::now();
    // Done once nothing is open and the backlog gave nothing more.
    if ((l.intake.open.empty() && taken == 0) || now >= until) break;
    auto end = std::min(until, nearest_frame_deadline(l.intake).value_or(until));
    wait_for_traffic(l, std::max<std::chrono::nanoseconds>(end - now, std::chrono::nanoseconds::zero()));
  }
  l.intake.open.clear();
  l.endpoint->stop_listening();
  if (!l.intake.unstored.empty())
    print_warning(fmt::format("SPOOL:{} {} message(s) could not be stored before the stop", l.id(),
                              l.intake.unstored.size()));
}

// While the host is idle, nothing waits before them and the host takes a
// message whole at once, it is written straight out; every other message is
// stored and then delivered from the spool as the host reads.
std::optional<Ending> intake(Listener& l) {
  if (l.intake.endpoint_ready) accept_queued(l);
  auto incoming = read_open(l);
  if (incoming.empty() && !retry_due(l, Clock::now())) return std::nullopt;
  std::vector<Incoming> messages;
  for (auto& m : l.intake.unstored) messages.push_back({std::move(m), std::nullopt});
  l.intake.unstored.clear();
  for (auto& in : incoming) messages.push_back(std::move(in));
  bool direct = l.output.may_write_directly(*l.spool);
  bool wrote = false;
  std::vector<Incoming> to_store;
  for (size_t i = 0; i < messages.size(); ++i) {
    Incoming& in = messages[i];
    if (direct) {
      std::optional<bool> held = renew_reused_id(l, in.message);
      auto bytes = l.output.render(in.message);
      WriteResult result =
          bytes ? l.output.write_directly(*l.spool, in.message, *bytes, false, held) : WriteResult::written;
      if (result == WriteResult::written) {
        wrote = wrote || bytes.has_value();
        acknowledge(in);
        continue;
      }
      if (result == WriteResult::host_gone) {
        l.output.record_direct_writes(*l.spool);
        std::move(messages.begin() + static_cast<long>(i), messages.end(), std::back_inserter(to_store));
        return stop_output_lost(l, std::move(to_store));
      }
      direct = false;  // the rest keep their order behind this one
    }
    to_store.push_back(std::move(in));
  }
  l.output.record_direct_writes(*l.spool);
  store_all(l, to_store);
  if (!to_store.empty() && !l.output.host_idle() && !l.output.delivering() && !l.spool_deadline)
    l.spool_deadline = Clock::now() + l.options.spool_patience;
  if (wrote && !l.output.writing()) return end_delivery(l);
  return std::nullopt;
}

}  // namespace vesk::listener
