// Handing the id over to the listener the plugin registry names: the id is
// given up (listener_stops.cpp) and the new listener runs as a child whose
// exit status becomes this one's. A child that bubbles back (42) is
// respawned on what the registry names next.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/backoff.h"
#include "console/console.h"
#include "console/warnings.h"
#include "listener/handoff_child.h"
#include "listener/state.h"
#include "platform/env.h"
#include "storage/veskery/plugin.h"

namespace vesk::listener {

namespace {

platform::EnvPairs child_environment() {
  auto is_ours = [](const std::string& name) {
    auto upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper == "TROV_TRAMPOLINE_GUARD" || upper == "VESK_HANDOFF_CHILD";
  };
  platform::EnvPairs env;
  for (auto& pair : platform::environment())
    if (!is_ours(pair.first)) env.push_back(std::move(pair));
  env.emplace_back("VESK_HANDOFF_CHILD", "1");
  env.emplace_back("TROV_TRAMPOLINE_GUARD", "1");
  return env;
}

// Respawns that follow a bubble at once, as a hand-over chain settling on
// a newly installed listener does; a chain that keeps handing back beyond
// them is paused before each further respawn.
constexpr int kPromptRespawns = 3;

// The pauses before the later respawns: 250 ms, doubling up to 8 s.
constexpr BackoffPolicy kRespawnPauses{.first = std::chrono::milliseconds(250), .step = std::chrono::milliseconds(500),
                                       .cap = std::chrono::milliseconds(8000)};

}  // namespace

bool env_set(const char* name) { return platform::env_var(name).has_value(); }

// Whatever ends here, the connections already made are spooled first.
Ending hand_over(Listener& l, fs::path target) {
  if (env_set("VESK_UNDER_WRAPPER")) return stop_deferred_to_wrapper(l);
  if (env_set("VESK_HANDOFF_CHILD")) return stop_bubble(l);
  std::vector<std::string> args{"poll", l.id(), "listen"};
  if (l.options.role == ListenerRole::psyche)
    args.push_back("--psyche");
  else if (l.options.role == ListenerRole::live)
    args.push_back("--live");
  Backoff pauses(kRespawnPauses);
  for (int respawns = 0;; ++respawns) {
    if (respawns > kPromptRespawns) {
      auto pause = pauses.next();
      if (respawns == kPromptRespawns + 1)
        warn<Warning::handoff_backoff>(l.id());
      std::this_thread::sleep_for(pause);
    }
    print_status(kMarkOk, fmt::format("HANDOFF:{} target={}", l.id(), platform::path_to_utf8(target)));
    stop_for_respawn(l);
    auto status = spawn_and_wait(target, args, child_environment());
    if (!status) {
      warn<Warning::handoff_failed>(l.id(), status.error().text);
      return kExitFailure;
    }
    if (*status != kExitBubble) return *status;
    auto next = handoff_target();
    if (!next) {
      warn<Warning::handoff_respawn_race>(l.id());
      return kExitBubble;
    }
    print_status(kMarkOk, fmt::format("HANDOFF_RESPAWN:{} next={}", l.id(), platform::path_to_utf8(*next)));
    target = *next;
  }
}

}  // namespace vesk::listener
