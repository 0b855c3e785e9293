// What one running listener keeps between the steps of its loop, and the
// steps themselves, by phase:
//   listener_startup.cpp   the perch lock, the perch, the start-up delivery, run_listener
//   listener_loop.cpp      the loop and its file checks
//   listener_intake.cpp    connections, frames, stores and receipts
//   listener_delivery.cpp  deliveries, through the HostOutput (listener_output.h)
//   listener_stops.cpp     every way of ending and what each leaves behind
//   listener_handoff.cpp   handing the id over to an installed listener
// Internal to the listener; the public face is listener.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/backoff.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "alarms/alarms.h"
#include "listener/endpoint.h"
#include "listener/output.h"
#include "listener/listener.h"
#include "listener/wake.h"

namespace vesk::listener {

using Clock = std::chrono::steady_clock;
using Ending = std::optional<int>;  // an exit status, or none for the `once` return

// The retries of messages that could not be stored: 50 ms, then 100 ms
// doubling to 2 s, spread over their upper quarter.
inline constexpr BackoffPolicy kStoreRetry{std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                           std::chrono::milliseconds(2000), 0.25};

// A message read from the endpoint, with the connection that awaits its
// receipt (none once answered, or for a message kept in memory).
struct Incoming {
  Message message;
  std::optional<platform::Socket> conn;
};

// The endpoint's traffic between iterations: the connections being read and
// the messages that could not be stored yet.
struct Intake {
  std::deque<InboundConnection> open;
  bool endpoint_ready = false;
  bool accept_backoff = false;  // the last accept failed: skip the endpoint for one wait
  // Messages that could not be stored; retried with the next intake, at the
  // latest when the back-off's pause is over (as are owed records).
  std::vector<Message> unstored;
  bool warned_unstored = false;
  Backoff store_retry{kStoreRetry};
  std::optional<Clock::time_point> store_retry_at;
  RefusalLog bad_frames;  // frames dropped for not being UTF-8
  RefusalLog full;        // times the open bound was reached
  std::vector<platform::WaitItem> waits;  // the wait's list, kept so a wake allocates nothing
};

// Everything the loop keeps between iterations.
struct Listener {
  ListenerOptions options;
  PerchPaths paths;
  std::optional<fs::path> plugin_registry;
  // (kind, <cwd>/.claude/<id>-<kind>.md) for commune and signoff; none
  // without a current directory.
  std::vector<std::pair<std::string, fs::path>> drop_files;
  std::set<std::string> announced_drops;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  // Readable once a console interrupt came; the loop's wait takes it.
  const platform::Socket* interrupt = nullptr;
  platform::FileLock perch_lock;  // held for the listener's whole life
  std::optional<LoopbackEndpoint> endpoint;
  std::optional<ListenerSpool> spool;  // open from the perch lock on
  Intake intake;
  HostOutput output;  // everything written to the host
  PulseWatch pulse;
  std::optional<Clock::time_point> run_deadline;
  std::optional<Clock::time_point> spool_deadline;
  WakeWatch wake;              // the directories the checks look into
  bool wake_notified = false;  // the last wait ended with a change reported

  const std::string& id() const { return options.id; }
  bool psyche() const { return options.role == ListenerRole::psyche; }
};

// True when the variable is set, even to "" (listener_handoff.cpp).
bool env_set(const char* name);

// ---- listener_loop.cpp
Ending run_loop(Listener& l);

// ---- listener_intake.cpp
// Waits up to `wait` for the endpoint (unless backing off), every open
// connection and, for the loop's own wait, a reported file change or a
// console interrupt.
void wait_for_traffic(Listener& l, std::chrono::nanoseconds wait, bool loop_wait = false);
// When the first open connection runs out of time to send its frame.
std::optional<Clock::time_point> nearest_frame_deadline(const Intake& intake);
// Takes what arrived on the endpoint (and what is kept in memory): written
// straight out or stored, and acknowledged either way.
std::optional<Ending> intake(Listener& l);
// Stores what is kept in memory, then `incoming`, acknowledging each one stored.
void store_all(Listener& l, std::vector<Incoming>& incoming);
// Messages kept in memory and records owed for messages written straight out
// (listener_output.h) are tried again on the store back-off: sets or clears
// its next try.
void schedule_retries(Listener& l);
// Something is kept or owed and its next try is due.
bool retry_due(const Listener& l, Clock::time_point now);
// Before a stop: reads the connections already made, stores what arrives and
// stops listening.
void take_in_queued(Listener& l);
void acknowledge(Incoming& in);

// ---- listener_delivery.cpp (the writing itself is HostOutput's)
// Writes fired alarms straight to an idle host; returns how many it wrote.
// `host_gone` is set when standard output turned out closed.
size_t write_fired_now(Listener& l, const std::vector<Message>& alarms, bool& host_gone);
std::optional<Ending> end_delivery(Listener& l);
std::optional<Ending> deliver_spool(Listener& l, SpoolDrain drain);
std::optional<Ending> deliver_when_idle(Listener& l);

// ---- listener_stops.cpp
Ending stop_terminated(Listener& l, bool remove_ready);
Ending stop_stop_file(Listener& l);
Ending stop_signoff(Listener& l);
Ending stop_lifetime(Listener& l);
Ending stop_once(Listener& l);
Ending stop_output_lost(Listener& l, std::vector<Incoming> unwritten);
// The hand-over's ways of ending (listener_handoff.cpp runs them).
Ending stop_deferred_to_wrapper(Listener& l);
Ending stop_bubble(Listener& l);
void stop_for_respawn(Listener& l);
// A run ended by an exception: the row goes and the info file is marked busy.
void stop_abruptly(Listener& l);

// ---- listener_handoff.cpp
Ending hand_over(Listener& l, fs::path target);

}  // namespace vesk::listener
