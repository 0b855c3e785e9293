// The home directory and the layout beneath it. Every call resolves the home
// afresh from the environment, so a change of TROV_HOME takes effect at once.
//
//   <home>/veskery/              registry file and one perch per listener id
//   <home>/veskery/.registry     agent registry (SQLite)
//   <home>/veskery/<id>/         perch: ready, info.json, status, markers, inbox/, spool.db
//   <home>/pulses/<id>.json      pulse file of one listener
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk {

namespace fs = std::filesystem;

// Each creates the directory (with its parents) when missing; a failure is
// Fatal with the fixed message of that directory, the path and the cause.
fs::path home_dir();
fs::path veskery_dir();
fs::path pulse_dir();

// The same places without creating anything, for readers that must leave no
// trace (a missing store reads as empty). Fatal only when no home can be named.
fs::path home_path();
fs::path veskery_path();
fs::path pulse_path_in(const fs::path& home, std::string_view id);
// True when the home was named by TROV_HOME rather than the fallback.
bool home_from_trov_home();

// These throw InvalidId for an id that is not one plain path component.
// They never create the perch itself.
fs::path perch_in(const fs::path& veskery, std::string_view id);
fs::path perch_dir(std::string_view id);
fs::path ready_path(std::string_view id);
fs::path info_path(std::string_view id);
fs::path idle_marker_path(std::string_view id);
fs::path has_messages_path(std::string_view id);
fs::path stop_path(std::string_view id);
fs::path pulse_path(std::string_view id);
fs::path registry_path(const fs::path& veskery);

// The text in which a path is stored or shown: UTF-8 (invalid bytes become
// U+FFFD), forward slashes, no "//?/" extended-length prefix.
std::string path_text(const fs::path& p);

}  // namespace vesk
