/*
 * Derives project names and the branch from a directory, partly by walking up the filesystem and
 * partly by running git, and merges them into the project_history array of a JSON info file. An
 * update parses the file, works on a copy of the array, turns string entries into objects, upserts
 * each name, and writes only when the array differs. Migration runs before the upserts because an
 * upsert matches objects only and would append an object beside a string of the same name.
 * Insertion-ordered JSON keeps the other keys in place.
 */
#include "storage/veskery/history.h"

#include <set>

#include "foundation/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "storage/veskery/info.h"
#include "storage/veskery/layout.h"

namespace vesk {

using ojson = nlohmann::ordered_json;

namespace {

std::optional<std::string> component_name(const fs::path& dir) {
  fs::path name = dir.filename();
  // A bare root such as "/" or a path ending in a separator has no filename.
  if (name.empty()) return std::nullopt;
  std::string text = platform::path_to_utf8(name);
  // ojson::dump() throws on text that is not UTF-8, so such a name is dropped here.
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

// "git@host:tools/widget.git" -> "widget"; "https://x/acme/app.git" -> "app".
std::string repository_name(std::string_view url) {
  std::string_view s = trim(url);
  if (size_t slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  // Needed for "host:widget", which has no slash to cut at. A URL ending in a slash is already
  // empty here, and the caller skips an empty name.
  if (size_t colon = s.rfind(':'); colon != std::string_view::npos) s = s.substr(colon + 1);
  if (ends_with(s, ".git")) s.remove_suffix(4);
  return std::string(s);
}

void set_key(ojson& obj, const char* key, const std::string& value) { obj[key] = value; }

}  // namespace

std::vector<std::string> project_names_for(const fs::path& cwd) {
  std::optional<fs::path> root;
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    if (platform::exists(dir / ".git")) {
      root = dir;
      break;
    }
    // An absolute path ends at its root and a relative one at the empty path; without this stop
    // the loop would never end there.
    if (!dir.has_relative_path() || dir.parent_path() == dir) break;
  }
  std::optional<std::string> root_name = root ? component_name(*root) : std::nullopt;
  // Also taken when a tree was found but its root has no usable name.
  if (!root_name) {
    auto own = component_name(cwd);
    return own ? std::vector<std::string>{*own} : std::vector<std::string>{};
  }
  std::vector<std::string> names{*root_name};
  auto out = platform::run_captured("git", {"-C", platform::path_to_utf8(cwd), "remote", "get-url", "origin"});
  if (!out || out->exit_code != 0 || !valid_utf8(out->out)) return names;
  if (trim(out->out).empty()) return names;
  std::string repo = repository_name(out->out);
  if (!repo.empty() && repo != names.front()) names.push_back(repo);
  return names;
}

std::vector<std::string> project_names() {
  auto cwd = platform::current_dir();
  if (!cwd) return {};
  return project_names_for(*cwd);
}

std::string git_branch(const fs::path& dir) {
  auto out = platform::run_captured("git", {"-C", platform::path_to_utf8(dir), "symbolic-ref", "--short", "-q", "HEAD"});
  // A detached HEAD makes symbolic-ref exit non-zero, so it gives an empty string too.
  if (!out || out->exit_code != 0 || !valid_utf8(out->out)) return "";
  return std::string(trim(out->out));
}

void migrate_legacy_history(ojson& history, const std::string& now) {
  // Object names are collected first, so a string is dropped even when the object of that name
  // comes later in the list.
  std::set<std::string> seen;
  for (const auto& e : history)
    if (e.is_object() && e.contains("name") && e["name"].is_string()) seen.insert(e["name"].get<std::string>());
  ojson out = ojson::array();
  for (auto& e : history) {
    if (!e.is_string()) {
      out.push_back(std::move(e));
      continue;
    }
    std::string name = e.get<std::string>();
    if (!seen.insert(name).second) continue;
    out.push_back(ojson{{"name", name}, {"branch", ""}, {"first_seen", now}, {"last_seen", now}});
  }
  history = std::move(out);
}

void upsert_project(ojson& history, const std::string& name, const std::string& branch, const std::string& now) {
  for (auto& e : history) {
    // The first match is updated and first_seen stays as it was; an empty branch replaces a
    // recorded one.
    if (e.is_object() && e.contains("name") && e["name"].is_string() && e["name"].get<std::string>() == name) {
      set_key(e, "last_seen", now);
      set_key(e, "branch", branch);
      return;
    }
  }
  history.push_back(ojson{{"name", name}, {"branch", branch}, {"first_seen", now}, {"last_seen", now}});
}

bool update_project_history_at(const fs::path& path, const std::vector<std::string>& names, const std::string& branch) {
  if (names.empty()) return false;
  auto text = platform::read_file(path);
  if (!text) return false;
  ojson root;
  try {
    root = ojson::parse(*text);
  } catch (const ojson::exception&) {
    return false;
  }
  if (!root.is_object()) return false;
  std::string now = utc_timestamp();
  ojson history = ojson::array();
  if (auto it = root.find("project_history"); it != root.end() && it->is_array()) history = *it;
  const ojson before = history;
  migrate_legacy_history(history, now);
  for (const auto& name : names) upsert_project(history, name, branch, now);
  // The timestamps count in this comparison, so a repeat leaves the file alone only while
  // utc_timestamp() still returns the same text.
  if (history == before) return false;
  root["project_history"] = std::move(history);
  try {
    return platform::write_file_atomically(path, root.dump(), platform::Flush::none).ok();
  } catch (const ojson::exception&) {
    return false;
  }
}

}  // namespace vesk
