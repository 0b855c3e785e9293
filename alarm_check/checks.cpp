/*
 * Runs a real listener on a thread of this process and judges it from outside, by polling the
 * pulse file and the spool until an alarm shows up as fired. The checks share one temporary home,
 * set up on first use, and each works under its own id so their state does not mix. In each check
 * the old state is cleared first, the listener is finished last, and a failure is thrown only
 * after that.
 */
#include "checks.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "alarms/pulse.h"
#include "base/clock.h"
#include "console/console.h"
#include "foundation/text.h"
#include "listener/listener.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"
#include "storage/veskery/perch.h"

namespace vesk::check {

namespace {

using namespace std::chrono_literals;

// If the clock gives no value the text is "0", and an id then differs from others only by its base
// and process id.
std::string nanos_text() {
  auto n = unix_nanos();
  return u128_text(n ? *n : 0);
}

void set_or_throw(const std::string& name, const std::string& value) {
  if (auto s = platform::set_env(name, value); !s)
    throw std::runtime_error(fmt::format("failed to set {}: {}", name, s.error().text));
}

}  // namespace

namespace {
std::once_flag g_home_once;
fs::path g_home;  // made once, removed by remove_isolated_env
}  // namespace

void setup_isolated_env() {
  // If set_or_throw throws, call_once leaves the flag unset, so the next check tries the setup
  // again.
  std::call_once(g_home_once, [] {
    fs::path home = platform::temp_dir() / fmt::format("trov-18.7.1-test-{}-{}", platform::current_pid(), nanos_text());
    // Stored before anything is created, so remove_isolated_env can find the home even when a
    // later step throws.
    g_home = home;
    (void)platform::create_dirs(home);
    (void)platform::create_dirs(home / "trov");
    set_or_throw("HOME", platform::path_to_utf8(home));
    set_or_throw("USERPROFILE", platform::path_to_utf8(home));
    set_or_throw("TROV_HOME", platform::path_to_utf8(home / "trov"));
    set_or_throw("TROV_TRAMPOLINE_GUARD", "1");
  });
}

void remove_isolated_env() {
  // The path is empty when no check got as far as the setup, and then there is nothing to remove.
  if (!g_home.empty()) platform::remove_tree(g_home);
}

std::string check_id(const std::string& base) {
  return fmt::format("{}-{}-{}", base, platform::current_pid(), nanos_text());
}

void clear_check_state(const std::string& id) {
  platform::remove_file(pulse_dir() / platform::path_from_utf8(fmt::format("{}.json", id)));
  platform::remove_tree(veskery_dir() / id);
}

ListenerThread spawn_listener(const std::string& id) {
  std::promise<void> ended;
  ListenerThread out;
  // The future has to be taken before the promise moves into the thread. It exists because
  // std::thread has no join with a time limit.
  out.done = ended.get_future();
  try {
    out.thread = std::thread([id, ended = std::move(ended)]() mutable {
      // An exception leaving a thread's function would end the whole process, so it is reported
      // here and the promise is still fulfilled.
      try {
        ListenerOptions options;
        options.id = id;
        options.mode = "msg";
        options.role = ListenerRole::live;
        options.fresh = true;
        options.lifetime = std::chrono::seconds(30);
        (void)run_listener(options);
      } catch (const std::exception& e) {
        write_stderr(fmt::format("listener {} ended: {}\n", id, e.what()));
      }
      ended.set_value();
    });
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
  return out;
}

void finish_listener(ListenerThread& listener) {
  // A std::thread destroyed while joinable terminates the program, so it must be either joined or
  // detached.
  if (listener.done.wait_for(3s) == std::future_status::ready)
    listener.thread.join();
  else
    listener.thread.detach();
}

bool wait_for_fire(const std::string& id) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  fs::path veskery = veskery_dir();
  fs::path pulse = pulse_dir() / platform::path_from_utf8(fmt::format("{}.json", id));
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::exists(pulse)) {
      // A missing pulse file does not count as fired; it must exist and hold an empty list.
      if (auto text = platform::read_file(pulse); text && trim_unicode(*text) == "[]") return true;
    }
    if (auto rows = peek_undelivered(id, veskery)) {
      for (const auto& r : *rows)
        if (starts_with(r.message.body, "TIMED PULSE ")) return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

void startup_scan_still_fires_within_5s() {
  setup_isolated_env();
  std::string id = check_id("startup-scan");
  clear_check_state(id);
  // The target is 5 seconds in the past and is stored before the listener starts, so the alarm is
  // already due at startup.
  if (auto s = schedule_alarm(id, now_secs() - 5, "startup-scan-fire-me"); !s)
    throw std::runtime_error("startup-scan could not schedule its alarm: " + s.error().text);
  ListenerThread listener = spawn_listener(id);
  bool fired = wait_for_fire(id);
  clear_check_state(id);
  finish_listener(listener);
  if (!fired) throw std::runtime_error("startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)");
}

void mid_iteration_alarm_fires_within_5s() {
  setup_isolated_env();
  std::string id = check_id("mid-iter");
  clear_check_state(id);
  ListenerThread listener = spawn_listener(id);
  // Gives the listener time to get past its startup before the alarm exists.
  std::this_thread::sleep_for(2s);
  // Due 2 seconds from now, which leaves about 3 of the 5 seconds that wait_for_fire allows.
  if (auto s = schedule_alarm(id, now_secs() + 2, "mid-iter-fire-me"); !s) {
    finish_listener(listener);
    throw std::runtime_error("mid-iteration could not schedule its alarm: " + s.error().text);
  }
  remove_idle_marker(id);
  bool fired = wait_for_fire(id);
  clear_check_state(id);
  finish_listener(listener);
  if (!fired) throw std::runtime_error("mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)");
}

}  // namespace vesk::check
