// The warning catalogue: every warning a vesk process writes, with its code,
// its text and how often it may be written. Codes and texts are what hosts
// and users see (docs/events.md lists every code): a new warning is a new
// entry here and a new row there.
//
// A text is a {fmt} format with one "{}" per argument, the line as written
// without its decoration: a warning line gets ⚠ and its colour
// (print_warning), a plain line only its line feed.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

enum class Warning {
  // the listener
  duplicate,
  bind_failed,
  registry_locked,
  spool_unusable,
  spool_unstored,
  spool_refused,
  spool_unstored_at_stop,
  connections,
  frame_dropped,
  peer_refused,
  handoff_backoff,
  handoff_failed,
  handoff_respawn_race,
  // the listener's alarms
  fire_spool_write,
  fire_key,
  fire_lock,
  fire_rewrite,
  fire_panic,
  fire_panic_unknown,
  pulse_unreadable,
  // the relay
  relay_duplicate,
  relay_outbox,
  relay_refused,
  relay_command_refused,
  relay_unreachable,
  relay_disconnected,
  relay_data_lost,
  relay_name_taken,
  relay_name_lost,
  relay_handover,
  relay_rejected,
  relay_skipped,
  relay_evicting,
  relay_policy_unknown,
  relay_full,
  count
};

enum class WarningLine {
  warning,  // "⚠ TEXT", in red unless NO_COLOR
  plain,    // "TEXT"
};

enum class WarningRate {
  every_time,
  // Not again while the line would be the same as the last one let
  // through, until its owner clears the gate (the cause went away).
  once_per_cause,
  // The first at once, later ones at most once per `interval`; the line
  // that ends a quiet spell tells how many were held back (`more`).
  per_interval,
};

// Refusals and floods are told at most this often.
inline constexpr std::chrono::seconds kWarningInterval{10};

struct WarningEntry {
  Warning id;
  std::string_view code;
  std::string_view text;
  int args;  // the "{}" in `text`
  WarningLine line;
  WarningRate rate;
  // per_interval only: appended when warnings were held back, "{}" their number.
  std::string_view more = {};
  std::chrono::seconds interval = kWarningInterval;
};

namespace warning_table {
using enum Warning;
using enum WarningLine;
using enum WarningRate;

inline constexpr WarningEntry kWarnings[] = {
    {duplicate, "DUPLICATE", "DUPLICATE:{} already has an active listener (pid {})", 2, warning, every_time},
    {bind_failed, "Failed to bind", "Failed to bind: {}", 1, warning, every_time},
    {registry_locked, "REGISTRY", "REGISTRY:{} {} is locked by another connection ({}); {}", 4, warning,
     once_per_cause},
    {spool_unusable, "SPOOL",
     "SPOOL:{} spool.db cannot be used ({}); new messages are written straight to the host while it is idle", 2,
     warning, once_per_cause},
    {spool_unstored, "SPOOL", "SPOOL:{} cannot store a message; keeping it in memory and retrying", 1, warning,
     once_per_cause},
    {spool_refused, "SPOOL",
     "SPOOL:{} cannot store a message; refused without a receipt, so its sender stores it or reports it lost", 1,
     warning, once_per_cause},
    {spool_unstored_at_stop, "SPOOL", "SPOOL:{} {} message(s) could not be stored before the stop", 2, warning,
     every_time},
    {connections, "CONNECTIONS", "CONNECTIONS:{} {} connections open; later ones wait in the backlog", 2, warning,
     per_interval, " ({} more times since the last warning)"},
    {frame_dropped, "FRAME_DROPPED", "FRAME_DROPPED:{} a frame that is not valid UTF-8 was dropped unanswered", 1,
     warning, per_interval, " ({} more since the last warning)"},
    {peer_refused, "PEER_REFUSED", "PEER_REFUSED:{} {}", 2, warning, per_interval,
     " ({} more refused since the last warning)"},
    {handoff_backoff, "HANDOFF_BACKOFF", "HANDOFF_BACKOFF:{} the chain keeps handing back; pausing before each respawn",
     1, warning, every_time},
    {handoff_failed, "HANDOFF_FAILED", "HANDOFF_FAILED:{} {}", 2, warning, every_time},
    {handoff_respawn_race, "HANDOFF_RESPAWN_RACE", "HANDOFF_RESPAWN_RACE:{} handoff_available=None after bubble", 1,
     warning, every_time},
    {fire_spool_write, "FIRE-ERROR", "[FIRE-ERROR] spool write failed for {}: {}", 2, plain, once_per_cause},
    {fire_key, "FIRE-ERROR", "[FIRE-ERROR] cannot key the alarms of {}: {}", 2, plain, once_per_cause},
    {fire_lock, "FIRE-ERROR", "[FIRE-ERROR] cannot fire the alarms of {}: {}", 2, plain, once_per_cause},
    {fire_rewrite, "FIRE-ERROR", "[FIRE-ERROR] cannot rewrite the pulse file of {}: {}", 2, plain, once_per_cause},
    {fire_panic, "FIRE-PANIC", "[FIRE-PANIC] {}: {}", 2, plain, once_per_cause},
    {fire_panic_unknown, "FIRE-PANIC", "[FIRE-PANIC] {}: an exception of an unknown type", 1, plain, once_per_cause},
    {pulse_unreadable, "PULSE", "PULSE:{} {}; none of its alarms fires until the file reads as a JSON array", 2,
     warning, once_per_cause},
    {relay_duplicate, "RELAY_DUPLICATE", "RELAY_DUPLICATE:{} another relay runs for {}", 2, warning, every_time},
    {relay_outbox, "RELAY_OUTBOX", "RELAY_OUTBOX:{} cannot open {}: {}", 3, warning, every_time},
    {relay_refused, "RELAY_REFUSED", "RELAY_REFUSED:{} Redis at {} refused this relay: {}", 3, warning, every_time},
    {relay_command_refused, "RELAY_REFUSED", "RELAY_REFUSED:{} Redis at {} refused a command: {}", 3, warning,
     every_time},
    {relay_unreachable, "RELAY_UNREACHABLE", "RELAY_UNREACHABLE:{} {}; trying again in {}, then at most every {}", 4,
     warning, every_time},
    {relay_disconnected, "RELAY_DISCONNECTED", "RELAY_DISCONNECTED:{} {}; reconnecting in {}", 3, warning, every_time},
    {relay_data_lost, "RELAY_DATA_LOST",
     "RELAY_DATA_LOST:{} Redis at {} lost its data: messages it held may be gone; run Redis with appendonly yes", 2,
     warning, every_time},
    {relay_name_taken, "RELAY_NAME_TAKEN",
     "RELAY_NAME_TAKEN:{} the node name {} belongs to another node (node id {}, this one is {}); give this node "
     "another name with --node NAME, or, if that node is gone for good, free its name with: redis-cli -h {} -p {} "
     "HDEL vesk:nodes {} (with --askpass for a Redis with a password)",
     7, warning, every_time},
    {relay_name_lost, "RELAY_NAME_TAKEN",
     "RELAY_NAME_TAKEN:{} the node name {} now belongs to node id {} (this one is {}); messages for the agents here "
     "still arrive, but `vesk agents` shows them on that node: give this node another name with --node NAME",
     4, warning, every_time},
    {relay_handover, "RELAY_HANDOVER",
     "RELAY_HANDOVER:{} the message {} to {} could not be delivered or stored; it stays pending and is tried again", 3,
     warning, every_time},
    {relay_rejected, "RELAY_REJECTED", "RELAY_REJECTED:{} entry {} of {}: {}; dropped", 4, warning, every_time},
    {relay_skipped, "RELAY_SKIPPED", "RELAY_SKIPPED:{} Redis holds {}; skipped", 2, warning, every_time},
    {relay_evicting, "RELAY_EVICTING",
     "RELAY_EVICTING:{} Redis at {} runs with maxmemory-policy {}: it may evict messages senders were told are "
     "relayed; set maxmemory-policy noeviction (CONFIG SET maxmemory-policy noeviction, and in its configuration)",
     3, warning, every_time},
    {relay_policy_unknown, "RELAY_EVICTING",
     "RELAY_EVICTING:{} cannot read the eviction policy of Redis at {} ({}); make sure it is maxmemory-policy "
     "noeviction",
     3, warning, once_per_cause},
    {relay_full, "RELAY_FULL",
     "RELAY_FULL:{} Redis at {} is out of memory (used memory at maxmemory, OOM): new messages wait in outboxes "
     "(senders are told held) and presence is not updated until it has room; the mailboxes are still read",
     2, warning, once_per_cause},
};

// The warnings that say something failed and stays failed until someone
// acts (a refusal, a second listener or relay, an alarm that cannot fire):
// the journal keeps them as errors (priority 3), the others as warnings.
inline constexpr Warning kErrorWarnings[] = {
    duplicate,
    bind_failed,
    fire_spool_write,
    fire_key,
    fire_lock,
    fire_rewrite,
    fire_panic,
    fire_panic_unknown,
    relay_duplicate,
    relay_refused,
    relay_command_refused,
    relay_name_taken,
};
}  // namespace warning_table

using warning_table::kWarnings;

constexpr bool is_error_warning(Warning w) {
  for (Warning e : warning_table::kErrorWarnings)
    if (e == w) return true;
  return false;
}

constexpr const WarningEntry& warning_entry(Warning w) { return kWarnings[static_cast<size_t>(w)]; }

// Each entry at the place of its id, and one for every id.
consteval bool catalogue_in_order() {
  if (std::size(kWarnings) != static_cast<size_t>(Warning::count)) return false;
  for (size_t i = 0; i < std::size(kWarnings); ++i)
    if (static_cast<size_t>(kWarnings[i].id) != i) return false;
  return true;
}
static_assert(catalogue_in_order(), "kWarnings lists every Warning once, in the enum's order");

// What a warning with a rate rule remembers between two of its lines: one
// gate per thing warned about, kept by its owner (a listener keeps one for
// refused peers, one for dropped frames, ...).
class WarningGate {
 public:
  using Clock = std::chrono::steady_clock;

  // The cause went away (the message was stored, the firing went through):
  // the next warning is written whatever it says.
  void clear() { last_line_.reset(); }
  // once_per_cause: whether `line` is let through (it differs from the last
  // one let through since the last clear).
  bool pass_cause(const std::string& line);
  // per_interval: at `now`, the number of warnings held back since the last
  // one let through when this one is let through; none while the interval runs.
  std::optional<uint64_t> pass_interval(Clock::time_point now, Clock::duration interval);

 private:
  std::optional<std::string> last_line_;
  std::optional<Clock::time_point> last_time_;
  uint64_t held_ = 0;
};

namespace warnings_detail {
void write(const WarningEntry& e, WarningGate* gate, std::string line);
template <typename... A>
std::string text(const WarningEntry& e, const A&... args) {
  return fmt::vformat(e.text, fmt::make_format_args(args...));
}
}  // namespace warnings_detail

// Writes a warning whose rate is every_time.
template <Warning W, typename... A>
void warn(const A&... args) {
  constexpr const WarningEntry& e = warning_entry(W);
  static_assert(e.rate == WarningRate::every_time, "a warning with a rate rule needs its gate");
  static_assert(sizeof...(A) == static_cast<size_t>(e.args), "one argument per {} of the text");
  warnings_detail::write(e, nullptr, warnings_detail::text(e, args...));
}

// Writes a warning through its gate, when its rate rule lets it through.
template <Warning W, typename... A>
void warn(WarningGate& gate, const A&... args) {
  constexpr const WarningEntry& e = warning_entry(W);
  static_assert(e.rate != WarningRate::every_time, "a warning written every time has no gate");
  static_assert(sizeof...(A) == static_cast<size_t>(e.args), "one argument per {} of the text");
  warnings_detail::write(e, &gate, warnings_detail::text(e, args...));
}

}  // namespace vesk
