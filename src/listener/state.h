// What one running listener keeps between the steps of its loop, and the
// steps themselves, by phase:
//   startup.cpp   the perch lock, the perch, the start-up delivery, the running listener
//   loop.cpp      the loop and its file checks
//   intake.cpp    connections, frames and receipts; messages go to the output
//   deliver.cpp   deliveries, through the HostOutput (output.h)
//   stops.cpp     every way of ending and what each leaves behind
//   handoff.cpp   handing the id over to an installed listener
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
#include <variant>
#include <vector>

#include "alarms/alarms.h"
#include "listener/endpoint.h"
#include "listener/listener.h"
#include "listener/output.h"
#include "listener/wake.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"

namespace vesk::listener {

using Clock = std::chrono::steady_clock;
using Ending = std::optional<int>;  // an exit status, or none for the `once` return

// The endpoint's traffic between iterations: the connections being read.
// What they bring is handed to the output.
struct Intake {
  std::deque<InboundConnection> open;
  bool endpoint_ready = false;
  bool accept_backoff = false;  // the last accept failed: skip the endpoint for one wait
  WarningGate bad_frames;  // frames dropped for not being UTF-8
  WarningGate full;        // times the open bound was reached
  std::vector<platform::WaitItem> waits;  // the wait's list, kept so a wake allocates nothing
  // How long a frame read now may have waited unread at most: the time the
  // loop spent away from the endpoint between the last read and its wait,
  // and since that wait ended (a frame that comes during a wait ends it).
  Clock::time_point last_read = Clock::now();
  Clock::duration unheard{};
  Clock::time_point wait_end = Clock::now();
};

// A running listener, as start-up returns it: every part exists from then
// on. A spool that cannot be opened is the output's to retry
// (KeptSpool), not a missing part.
struct Listener {
  ListenerOptions options;
  PerchPaths paths;
  std::optional<fs::path> plugin_registry;  // none: no plugin registry to watch
  // (kind, <cwd>/.claude/<id>-<kind>.md) for commune and signoff; none
  // without a current directory.
  std::vector<std::pair<std::string, fs::path>> drop_files;
  std::set<std::string> announced_drops;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  // Readable once a console interrupt came; the loop's wait takes it. Null
  // where the system offers no waitable interrupt.
  const platform::Socket* interrupt = nullptr;
  platform::FileLock perch_lock;  // held for the listener's whole life
  LoopbackEndpoint endpoint;
  Intake intake;
  HostOutput output;  // everything written to the host, and the spool
  PulseWatch pulse;
  std::optional<Clock::time_point> run_deadline;  // none: no lifetime
  WakeWatch wake;              // the directories the checks look into
  bool wake_notified = false;  // the last wait ended with a change reported

  const std::string& id() const { return options.id; }
  bool psyche() const { return options.role == ListenerRole::psyche; }
};

// True when the variable is set, even to "" (handoff.cpp).
bool env_set(const char* name);

// ---- startup.cpp
// Takes the perch, delivers what was stored while no listener ran, binds
// the endpoint and sets up the watch: the running listener, or the ending
// of a start that went no further.
std::variant<Listener, Ending> start(const ListenerOptions& options);

// ---- loop.cpp
Ending run_loop(Listener& l);

// ---- intake.cpp
// Waits up to `wait` for the endpoint (unless backing off), every open
// connection and, for the loop's own wait, a reported file change or a
// console interrupt.
void wait_for_traffic(Listener& l, std::chrono::nanoseconds wait, bool loop_wait = false);
// When the first open connection runs out of time to send its frame.
std::optional<Clock::time_point> nearest_frame_deadline(const Intake& intake);
// Takes what arrived on the endpoint and hands it to the output, which
// writes it straight out or stores it; acknowledged either way.
std::optional<Ending> intake(Listener& l);
// Before a stop: reads the connections already made, stores what arrives and
// stops listening.
void take_in_queued(Listener& l);

// ---- deliver.cpp (the writing itself is HostOutput's)
std::optional<Ending> end_delivery(Listener& l);
// What the output read from the spool: a delivery begun is written as far
// as the host takes it now.
std::optional<Ending> deliver_spool(Listener& l, HostOutput::Drained drained);
std::optional<Ending> deliver_when_idle(Listener& l);

// ---- stops.cpp
Ending stop_terminated(Listener& l, bool remove_ready);
Ending stop_stop_file(Listener& l);
Ending stop_signoff(Listener& l);
Ending stop_lifetime(Listener& l);
Ending stop_once(Listener& l);
Ending stop_output_lost(Listener& l);
// Standard output is gone during the start-up delivery, before the endpoint
// is bound: the listener ends as on a console interrupt.
Ending stop_output_lost_at_start(HostOutput& output, const PerchPaths& paths);
// The hand-over's ways of ending (handoff.cpp runs them).
Ending stop_deferred_to_wrapper(Listener& l);
Ending stop_bubble(Listener& l);
void stop_for_respawn(Listener& l);
// A run ended by an exception: the row goes and the info file is marked busy.
void stop_abruptly(LoopbackEndpoint& endpoint, const PerchPaths& paths);
void stop_abruptly(Listener& l);

// ---- handoff.cpp
Ending hand_over(Listener& l, fs::path target);

}  // namespace vesk::listener
