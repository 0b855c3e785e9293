/*
 * Stores, lists and expires session records, each a small JSON file with its lock file beside it
 * in one folder. Nothing is cached: every read goes to disk through load_session, which
 * list_sessions and prune_sessions build on and which gives none for a record it cannot use.
 * Loading and saving take no lock, so a caller that loads, changes and saves a record must hold
 * lock_session across all three steps.
 */
#include "storage/veskery/sessions.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "foundation/text.h"
#include "platform/process.h"

namespace vesk {

using ojson = nlohmann::ordered_json;

namespace {

// The leading dot keeps this name apart from the session locks: a session ".choose" would lock the
// same file, but is_session_id refuses ids that start with a dot.
constexpr const char* kChoiceLockFile = ".choose.lock";

fs::path record_path(const fs::path& home, std::string_view session_id) {
  return sessions_dir(home) / platform::path_from_utf8(std::string(session_id) + ".json");
}

// The range is tested before the cast, so a host_pid of 4294967296 gives the fallback instead of
// wrapping to 0. The limits of T must fit int64_t; with uint64_t the upper one would turn into -1
// and every value would be refused.
template <typename T>
T number_or(const ojson& doc, const char* key, T fallback) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return fallback;
  auto v = it->get<int64_t>();
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<int64_t>(std::numeric_limits<T>::max()))
    return fallback;
  return static_cast<T>(v);
}

std::string text_or(const ojson& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<HostSession::Row> handed_rows(const ojson& doc) {
  std::vector<HostSession::Row> out;
  auto it = doc.find("handed");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_object()) continue;
    auto row = number_or<int64_t>(v, "row", 0);
    auto id = text_or(v, "id");
    if (row > 0 && !id.empty()) out.push_back({row, id});
  }
  return out;
}

// Only the two ids are required. Other fields fall back one by one: a missing host_pid becomes 0,
// which session_live takes as not live, and a missing state becomes empty, not the struct's
// "busy".
std::optional<HostSession> parse_record(const std::string& text) {
  ojson doc = ojson::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  HostSession s;
  s.session_id = text_or(doc, "session_id");
  s.vesk_id = text_or(doc, "vesk_id");
  if (!is_session_id(s.session_id) || !is_plain_id(s.vesk_id)) return std::nullopt;
  s.project = text_or(doc, "project");
  s.started = number_or<int64_t>(doc, "started_epoch", 0);
  s.host_pid = number_or<uint32_t>(doc, "host_pid", 0);
  s.state = text_or(doc, "state");
  s.blocks = number_or<int64_t>(doc, "blocks", 0);
  s.handed_by = text_or(doc, "handed_by");
  s.handed = handed_rows(doc);
  return s;
}

Result<platform::FileLock> lock_within(const fs::path& file, std::chrono::milliseconds patience) {
  if (auto s = platform::create_dirs(file.parent_path()); !s) return s.error();
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto lock = platform::try_lock_exclusive(file);
    // The try comes before the deadline test, so a patience of 0 still gets one attempt. An error
    // returns at once; only a lock held elsewhere is retried.
    if (!lock || lock->held() || std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

fs::path sessions_dir(const fs::path& home) { return home / "sessions"; }

// Host session ids are UUIDs; anything that is one plain file name is taken.
bool is_session_id(std::string_view session_id) { return is_plain_id(session_id) && !session_id.starts_with("."); }

std::optional<HostSession> load_session(const fs::path& home, std::string_view session_id) {
  if (!is_session_id(session_id)) return std::nullopt;
  auto text = platform::read_file(record_path(home, session_id));
  if (!text) return std::nullopt;
  auto s = parse_record(*text);
  // The id inside must match the one asked for, since prune_sessions deletes by the id in the
  // record, not by the file name it was listed under.
  if (!s || s->session_id != session_id) return std::nullopt;
  return s;
}

Status save_session(const fs::path& home, const HostSession& s) {
  if (!is_session_id(s.session_id)) return Error{"not a session id"};
  if (auto st = platform::create_dirs(sessions_dir(home)); !st) return st;
  ojson doc{{"session_id", s.session_id}, {"vesk_id", s.vesk_id}, {"project", s.project}, {"started_epoch", s.started},
            {"host_pid", s.host_pid},     {"state", s.state},     {"blocks", s.blocks}};
  // An empty handed_by drops the rows too, even if the handed vector still has some.
  if (!s.handed_by.empty()) {
    doc["handed_by"] = s.handed_by;
    ojson rows = ojson::array();
    for (const auto& r : s.handed) rows.push_back({{"row", r.row}, {"id", r.id}});
    doc["handed"] = std::move(rows);
  }
  // Written by one hook at a time (lock_session), so the shared temporary name is safe.
  auto w =
      platform::write_file_atomically(record_path(home, s.session_id),
                                      doc.dump(-1, ' ', false, ojson::error_handler_t::replace), platform::Flush::none);
  if (!w) return w.cause;
  return {};
}

std::vector<HostSession> list_sessions(const fs::path& home) {
  std::vector<HostSession> out;
  auto names = platform::list_dir(sessions_dir(home));
  if (!names) return out;
  for (const auto& name : *names) {
    if (!name.ends_with(".json") || name.starts_with(".")) continue;
    if (auto s = load_session(home, std::string_view(name).substr(0, name.size() - 5))) out.push_back(std::move(*s));
  }
  return out;
}

void prune_sessions(const fs::path& home, int64_t now, int64_t age_secs) {
  for (const HostSession& s : list_sessions(home)) {
    // With now 1000 and age_secs 100, a start at 900 stays and one at 899 goes. A record without a
    // start time counts from 0.
    if (session_live(s) || now - s.started <= age_secs) continue;
    // The lock goes first: a hook of the session that runs now holds it, and
    // then its record stays.
    auto lock = lock_session(home, s.session_id, std::chrono::milliseconds(0));
    if (!lock || !lock->held()) continue;
    platform::remove_file(record_path(home, s.session_id));
  }
}

bool session_live(const HostSession& s) {
  return s.state != "away" && s.host_pid != 0 && platform::process_alive(s.host_pid);
}

Result<platform::FileLock> lock_session(const fs::path& home, std::string_view session_id,
                                        std::chrono::milliseconds patience) {
  if (!is_session_id(session_id)) return Error{"not a session id"};
  return lock_within(sessions_dir(home) / platform::path_from_utf8(std::string(session_id) + ".lock"), patience);
}

// A hook may wait here while holding its session lock: prune_sessions, run under this lock, never
// waits for a session lock, so the two cannot deadlock.
Result<platform::FileLock> lock_id_choice(const fs::path& home, std::chrono::milliseconds patience) {
  return lock_within(sessions_dir(home) / kChoiceLockFile, patience);
}

}  // namespace vesk
