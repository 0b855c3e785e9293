// Console lines. Standard output carries only EVENT records and the
// PULSE_TRIGGER line; status, warning and trace lines go to standard error.
// Each line is written whole under its stream's lock; standard output is
// flushed at every line end.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace vesk {

inline constexpr std::string_view kMarkOk = "\xE2\x9C\x93";    // ✓
inline constexpr std::string_view kMarkStop = "\xE2\x9C\x96";  // ✖

// The syslog priority of a line on standard error, which the journal keeps
// with it when the relay runs as a systemd service (journalctl -p err).
enum class Priority { err = 3, warning = 4, info = 6, debug = 7 };

// ESC[36m <mark> <text> ESC[0m LF on standard error (priority info).
void print_status(std::string_view mark, std::string_view text);
// ESC[31m ⚠ <text> ESC[0m LF on standard error.
void print_warning(std::string_view text, Priority priority = Priority::warning);
// Both printers leave out the two colour codes while NO_COLOR is set to a
// non-empty value (read anew each call); the rest of the line is the same.
bool colour_enabled();
// Text whose lines each carry their own line feed. Written to the journal
// (platform::is_journal_stream), every line starts with its priority, "<3>"
// for an error, and the printers above leave out the colour codes; written
// anywhere else, the priority is not shown.
void write_stderr(std::string_view text, Priority priority = Priority::info);
// The text as the journal takes it: "<N>" before every line.
std::string journal_text(std::string_view text, Priority priority);
// Writes and flushes; false when standard output can no longer be written.
bool write_stdout(std::string_view text);
// Writes as much as the host takes before the deadline (platform::write_within):
// the byte count, or an error when standard output can no longer be written.
Result<size_t> write_stdout_within(std::string_view text, std::chrono::steady_clock::time_point deadline);

// Standard output as an item of a wait (platform::wait_any_readable): ready
// once the host can take more of it, or once it is broken.
platform::WaitItem stdout_wait_item();

// TROV_TRACE read anew each call: on unless unset, not Unicode, "" or "0".
bool trace_enabled();
// Writes the line only while tracing is on.
void trace(std::string_view text);

// Trace renderings: "none", or the value ("@<unix seconds>.<nanos>" for file
// times, "mono+<seconds>.<millis>s" for monotonic instants).
std::string render_file_time(const std::optional<platform::FileTime>& t);
std::string render_instant(std::chrono::steady_clock::time_point t);
std::string render_opt(const std::optional<int64_t>& v);

// Sends the two streams elsewhere (tests use real temporary files); null restores.
void set_console_streams(std::FILE* out, std::FILE* err);

}  // namespace vesk
