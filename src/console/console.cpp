#include "console/console.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/env.h"
#include "platform/service.h"
#include "platform/stream.h"

namespace vesk {

namespace {

std::mutex g_out_lock;
std::mutex g_err_lock;
// Null selects the process's own stream; each pointer is read and changed under its lock.
std::FILE* g_out = nullptr;
std::FILE* g_err = nullptr;

std::FILE* out_stream() { return g_out ? g_out : stdout; }
std::FILE* err_stream() { return g_err ? g_err : stderr; }

}  // namespace

// Takes both locks in one step, so the pair changes together and never during a write. The streams
// are not owned: nothing here closes them.
void set_console_streams(std::FILE* out, std::FILE* err) {
  std::scoped_lock lock(g_out_lock, g_err_lock);
  g_out = out;
  g_err = err;
}

namespace {

void write_err(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// One line (or several) at its priority; `coloured` is the same line with its
// colour codes, written everywhere but to the journal.
void write_err_line(Priority priority, std::string_view plain, std::string_view coloured) {
  std::lock_guard<std::mutex> lock(g_err_lock);
  std::FILE* f = err_stream();
  if (platform::is_journal_stream(f))
    write_err(f, journal_text(plain, priority));
  else
    write_err(f, colour_enabled() ? coloured : plain);
}

}  // namespace

std::string journal_text(std::string_view text, Priority priority) {
  std::string prefix = fmt::format("<{}>", static_cast<int>(priority));
  std::string out;
  out.reserve(text.size() + prefix.size());
  bool line_start = true;
  for (char c : text) {
    if (line_start) out += prefix;
    out += c;
    line_start = c == '\n';
  }
  return out;
}

void write_stderr(std::string_view text, Priority priority) { write_err_line(priority, text, text); }

bool write_stdout(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_out_lock);
  std::FILE* f = out_stream();
  size_t n = std::fwrite(text.data(), 1, text.size(), f);
  bool ok = n == text.size();
  // The flush comes first in the condition so that it runs even after a short write; buffered
  // bytes may fail only here.
  ok = std::fflush(f) == 0 && ok;
  // The stream's error flag is sticky and would outlast this failure.
  if (!ok) std::clearerr(f);
  return ok;
}

Result<size_t> write_stdout_within(std::string_view text, std::chrono::steady_clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(g_out_lock);
  std::FILE* f = out_stream();
  if (std::fflush(f) != 0) {  // write_stdout leaves it empty; this is a guard
    std::clearerr(f);
    return Error{"standard output cannot be written"};
  }
  return platform::write_within(f, text, deadline);
}

platform::WaitItem stdout_wait_item() {
  std::lock_guard<std::mutex> lock(g_out_lock);
  return platform::WaitItem{.writable = out_stream()};
}

bool colour_enabled() {
  auto v = platform::env_var("NO_COLOR");
  return !v || v->empty();
}

void print_status(std::string_view mark, std::string_view text) {
  write_err_line(Priority::info, fmt::format("{} {}\n", mark, text), fmt::format("\x1b[36m{} {}\x1b[0m\n", mark, text));
}

void print_warning(std::string_view text, Priority priority) {
  write_err_line(priority, fmt::format("\xE2\x9A\xA0 {}\n", text),
                 fmt::format("\x1b[31m\xE2\x9A\xA0 {}\x1b[0m\n", text));
}

// Read at every call, so a trace switched on or off while a listener runs
// takes effect at once. Both the name and a short value fit the string's
// own buffer: on POSIX an idle wake that asks allocates nothing.
bool trace_enabled() {
  auto v = platform::env_var("TROV_TRACE");
  return v && !v->empty() && *v != "0";
}

void trace(std::string_view text) {
  if (trace_enabled()) write_stderr(text, Priority::debug);
}

std::string render_file_time(const std::optional<platform::FileTime>& t) {
  if (!t) return "none";
  auto sys = std::chrono::file_clock::to_sys(*t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  // Division truncates toward zero, so times before the epoch borrow a second: -1.5 s splits into
  // -1 and -500000000, which becomes -2 and 500000000, shown as @-2.500000000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  return fmt::format("@{}.{:09}", secs, frac);
}

std::string render_instant(std::chrono::steady_clock::time_point t) {
  // For example, 12345 ms gives mono+12.345s.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return fmt::format("mono+{}.{:03}s", ms / 1000, ms % 1000);
}

std::string render_opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "none"; }

}  // namespace vesk
