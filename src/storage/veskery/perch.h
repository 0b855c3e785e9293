// The state files of a perch: marker files tested by existence only, the
// status file, the inbox, the info file and its busy marking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/veskery/info.h"

namespace vesk {

namespace fs = std::filesystem;

void create_idle_marker(std::string_view id);
void remove_idle_marker(std::string_view id);
// Writes <veskery>/<id>/.has-messages when the perch exists; errors ignored.
void touch_has_messages(const fs::path& veskery, std::string_view id);

// "STATUS:<id> pid=<pid> mode=<mode>", no line end; errors ignored.
void write_status(const fs::path& perch, std::string_view id, uint32_t pid, std::string_view mode);
// Deletes every inbox file whose extension is exactly "msg".
void clear_inbox(const fs::path& perch);
// Exit clean-up: ready, poison, .idle-ready, .has-messages and inbox/*.msg.
void clear_perch(const fs::path& perch);

// Compact record, plain write. Fatal "Failed to serialize info.json" or
// "Failed to write info.json".
void write_info(const fs::path& info_path, const InfoJson& info);
// The numeric pid of the perch's info.json, or none (missing, unreadable, "BUSY").
std::optional<uint32_t> read_info_pid(const fs::path& perch);
// Rewrites info.json with pid "BUSY"; an unreadable record stays untouched.
void mark_info_busy(const fs::path& info_path);
// The pid of another live listener that owns the perch, if any: the numeric
// pid of info.json, not our own, of a live process that did not start after
// info.json was last written (a reused pid).
std::optional<uint32_t> active_listener_pid(const fs::path& perch, uint32_t own_pid);

}  // namespace vesk
