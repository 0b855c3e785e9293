// Shortcuts over the library that only tests and benchmarks take: each is
// a few calls of the public interface put together, kept here so that the
// programs do not ship them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alarms/pulse.h"
#include "listener/endpoint.h"

namespace vesk {

namespace fs = std::filesystem;

// The address the registry holds for the id; none when it holds no row or
// cannot be read.
std::optional<std::string> lookup_address(std::string_view id, const fs::path& veskery);

// Whether the id's idle marker exists under the environment's home.
bool idle_marker_exists(std::string_view id);

// Records the project names and branch in the info file of `id` under the
// environment's home; true when it was rewritten.
bool update_project_history(std::string_view id, const std::vector<std::string>& names, const std::string& branch);

// Fires one alarm as fire_alarms does.
bool fire_alarm(const AlarmEntry& entry, std::string_view key, std::string_view id);

// Writes the record(s) of a message classified without an id to standard
// output; nothing when it is not delivered. False when standard output can
// no longer be written.
bool emit_event(std::string_view own_id, std::string_view sender, std::string_view body, bool psyche);

// Accepts one connection and, when admit_peer lets it, reads one frame; none
// on any failure or refusal. The connection is closed in every case and may
// take at most `deadline` in all.
std::optional<std::string> receive_one(LoopbackEndpoint& endpoint, PeerPolicy policy = PeerPolicy::not_other_users,
                                       std::chrono::milliseconds deadline = kFrameDeadline);

}  // namespace vesk
