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

struct LoopSettings {
  // How long spooled messages wait for the host to become idle before they
  // are delivered anyway.
  std::chrono::seconds spool_patience{300};
  // Deliveries and the lifetime end as JSON lines (event_json.h) instead of
  // EVENT records and the PULSE_TRIGGER line.
  bool json_lines = false;
  // Read only peers proven to be of the listener's own user, refusing those
  // whose owner cannot be determined (a sender that closed before the
  // listener accepted). Off: only peers known to be another user's are refused.
  bool strict_peers = false;
};

// Runs one listener on the calling thread until it stops. Returns the exit
// status its stop calls for, or none for the single-delivery return of
// `once`. Every stop leaves the registry row, ready file, idle marker and
// info file as its kind of stop demands. Throws Fatal for what the listener
// cannot run without (its directories, ready file, info file, a sane clock).
std::optional<int> run_listener(const std::string& id, const std::string& mode, bool fresh, bool live, bool psyche,
                                uint64_t poll_interval_ms, std::optional<std::string> session_id,
                                std::optional<uint64_t> timeout_secs, bool once, const LoopSettings& settings = {});

}  // namespace vesk
