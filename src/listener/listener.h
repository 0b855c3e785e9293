// The listener: start-up, the poll loop, its stops and the hand-over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

// Exit statuses a listener ends with.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;     // duplicate, bind failure, hand-over start failure
inline constexpr int kExitDeferred = 2;    // hand-over left to a wrapper
inline constexpr int kExitBubble = 42;     // hand-over passed up to the supervising parent

// What the listener stands for: a plain listener, one whose state survives
// restarts (live), or the psyche listener of a session (whose deliveries are
// passed-on records).
enum class ListenerRole { listener, live, psyche };

// What the host reads on standard output.
enum class OutputFormat {
  event,  // EVENT records and the PULSE_TRIGGER line
  jsonl,  // one JSON object per line (event_json.h)
};

struct ListenerOptions {
  std::string id;
  std::string mode;  // recorded in the info and status files
  ListenerRole role = ListenerRole::listener;
  // Start afresh: the ready file and inbox are set up again, and a live
  // listener of an older build named by the info file does not refuse the start.
  bool fresh = false;
  // Return (with no exit status) after the first delivery.
  bool once = false;
  std::chrono::milliseconds poll_interval{500};
  // Recorded in the info file; VESK_SESSION_ID or a new id when none.
  std::optional<std::string> session_id;
  // Ends the run with the lifetime stop when it has run this long.
  std::optional<std::chrono::seconds> lifetime;
  // How long stored messages wait for the host to become idle before they
  // are delivered anyway.
  std::chrono::seconds spool_patience{300};
  OutputFormat format = OutputFormat::event;
  // Read only peers proven to be of the listener's own user, refusing those
  // whose socket is closed already (a sender that closed before the listener
  // accepted). Off: such a closed peer is read; another user's peer, or one
  // whose owner lookup fails, is refused either way.
  bool strict_peers = false;
};

// Runs one listener on the calling thread until it stops. Returns the exit
// status its stop calls for, or none for the single-delivery return of
// `once`. Every stop leaves the registry row, ready file, idle marker and
// info file as its kind of stop demands. Throws Fatal for what the listener
// cannot run without (its directories, ready file, info file, a sane clock).
std::optional<int> run_listener(const ListenerOptions& options);

}  // namespace vesk
