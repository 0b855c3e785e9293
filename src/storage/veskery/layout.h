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

// The entries of a perch, the only place their names are spelled.
inline constexpr const char* kReadyFile = "ready";               // present while a listener runs
inline constexpr const char* kInfoFile = "info.json";            // the listener's record (info.h)
inline constexpr const char* kStatusFile = "status";             // "STATUS:<id> pid=<pid> mode=<mode>"
inline constexpr const char* kStopFile = ".stop";                // a stop request
inline constexpr const char* kIdleMarkerFile = ".idle-ready";    // present while the host is idle
inline constexpr const char* kHasMessagesFile = ".has-messages";  // touched by every store
inline constexpr const char* kPoisonFile = "poison";             // removed at exit, never written by us
inline constexpr const char* kInboxDir = "inbox";                // *.msg files cleared at start and exit
inline constexpr const char* kSpoolFile = "spool.db";            // the spool (SQLite, WAL)
inline constexpr const char* kPerchLockFile = "listener.lock";   // locked for a listener's life, never removed

// Every path of one listener, resolved once from the home and the id.
struct PerchPaths {
  std::string id;
  fs::path veskery;  // <home>/veskery
  fs::path dir;      // the perch, <veskery>/<id>
  fs::path ready, info, status, stop, idle_marker, has_messages, inbox, spool, lock;
  fs::path pulse;  // <home>/pulses/<id>.json
};
// Under the home of the environment, creating the veskery and pulse
// directories (Fatal as home_dir()); InvalidId as below.
PerchPaths perch_paths(std::string_view id);

// These throw InvalidId for an id that is not one plain path component.
// They never create the perch itself.
fs::path perch_in(const fs::path& veskery, std::string_view id);
fs::path perch_dir(std::string_view id);
fs::path info_path(std::string_view id);
fs::path idle_marker_path(std::string_view id);
fs::path pulse_path(std::string_view id);
fs::path registry_path(const fs::path& veskery);

// The text in which a path is stored or shown: UTF-8 (invalid bytes become
// U+FFFD), forward slashes, no "//?/" extended-length prefix.
std::string path_text(const fs::path& p);

}  // namespace vesk
