// The two end-to-end alarm checks of a real listener, and what they share:
// the isolated home, check ids, clean-up and the listener thread.
#pragma once

#include <future>
#include <string>
#include <thread>

namespace vesk::check {

// Once per process: a fresh home under the temporary directory, with HOME,
// USERPROFILE, TROV_HOME and TROV_TRAMPOLINE_GUARD pointing into it.
void setup_isolated_env();
// Removes that home and all in it, once the checks are done (a listener
// thread left running on its own ends with the process).
void remove_isolated_env();
// "<base>-<pid>-<nanoseconds since the epoch>".
std::string check_id(const std::string& base);
// Removes the id's pulse file and perch; every error is ignored.
void clear_check_state(const std::string& id);

struct ListenerThread {
  std::thread thread;
  std::future<void> done;
};
// Runs the listener (mode "msg", fresh, live, 500 ms, 30 s lifetime) on a thread.
ListenerThread spawn_listener(const std::string& id);
// Waits up to 3 s for the listener to end after the check's clean-up and
// joins it; otherwise lets it run on detached.
void finish_listener(ListenerThread& listener);
// True once the pulse file reads "[]" or the spool holds an undelivered
// "TIMED PULSE " message; false after 5 s.
bool wait_for_fire(const std::string& id);

void startup_scan_still_fires_within_5s();
void mid_iteration_alarm_fires_within_5s();

}  // namespace vesk::check
