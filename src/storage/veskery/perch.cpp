#include "storage/veskery/perch.h"

#include <fmt/format.h>

#include "foundation/fatal.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "storage/veskery/layout.h"

namespace vesk {

void create_idle_marker(std::string_view id) { (void)platform::write_file(idle_marker_path(id), ""); }

void remove_idle_marker(std::string_view id) { platform::remove_file(idle_marker_path(id)); }

void touch_has_messages(const fs::path& veskery, std::string_view id) {
  (void)platform::write_file(perch_in(veskery, id) / kHasMessagesFile, "");
}

void write_status(const fs::path& perch, std::string_view id, uint32_t pid, std::string_view mode) {
  (void)platform::write_file(perch / kStatusFile, fmt::format("STATUS:{} pid={} mode={}", id, pid, mode));
}

void clear_inbox(const fs::path& perch) {
  fs::path inbox = perch / kInboxDir;
  auto names = platform::list_dir(inbox);
  if (!names) return;
  for (const std::string& name : *names) {
    // The extension is the text after the last dot; a name whose only dot
    // leads (".msg") has none.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (name.compare(dot + 1, std::string::npos, "msg") == 0) platform::remove_file(inbox / name);
  }
}

void clear_perch(const fs::path& perch) {
  for (const char* name : {kReadyFile, kPoisonFile, kIdleMarkerFile, kHasMessagesFile}) platform::remove_file(perch / name);
  clear_inbox(perch);
}

// info.json is read by hosts and other listeners at any moment, so every
// rewrite replaces it whole (a temporary sibling renamed over it): a reader
// sees the old record or the new one, never an empty or half-written file.
// Only the listener that holds the perch lock writes it.
void write_info(const fs::path& info_path, const InfoJson& info) {
  auto text = serialize_info(info);
  if (!text) throw Fatal("Failed to serialize info.json", text.error().text);
  if (auto w = platform::write_file_atomically(info_path, *text, platform::Flush::none); !w)
    throw Fatal("Failed to write info.json", w.cause.text);
}

std::optional<uint32_t> read_info_pid(const fs::path& perch) {
  auto text = platform::read_file(perch / kInfoFile);
  if (!text) return std::nullopt;
  auto info = parse_info(*text);
  if (!info || !info->pid.is_number()) return std::nullopt;
  return info->pid.number();
}

void mark_info_busy(const fs::path& info_path) {
  auto text = platform::read_file(info_path);
  if (!text) return;
  auto info = parse_info(*text);
  if (!info) return;
  info->pid = PidValue{std::string("BUSY")};
  auto out = serialize_info(*info);
  if (out) (void)platform::write_file_atomically(info_path, *out, platform::Flush::none);
}

namespace {

bool started_after(uint32_t pid, const fs::path& file) {
  // The start time is known to about a second; a process that started
  // within that of the write still counts as the writer.
  constexpr auto kSlack = std::chrono::seconds(2);
  auto started = platform::process_start_time(pid);
  auto written = platform::modified_time(file);
  if (!started || !written) return false;
  return *started > std::chrono::file_clock::to_sys(*written) + kSlack;
}

}  // namespace

std::optional<uint32_t> active_listener_pid(const fs::path& perch, uint32_t own_pid) {
  fs::path info = perch / kInfoFile;
  if (!platform::exists(info)) return std::nullopt;
  auto pid = read_info_pid(perch);
  if (!pid || *pid == own_pid || !platform::process_alive(*pid)) return std::nullopt;
  // A pid of a listener that died may since have been given to an unrelated
  // process; one that started after the file was last written is not the
  // listener that wrote it.
  if (started_after(*pid, info)) return std::nullopt;
  return pid;
}

}  // namespace vesk
