/*
 * Carries out the commands that run a listener, send, set or cancel alarms, stop a listener, or
 * mark it idle or busy. Apart from run_poll, each returns 0 for success and 1 for failure, with
 * the result on standard output and explanations on standard error. Stopping and marking work
 * through empty files in the id's perch directory: their presence is what the listener goes by, so
 * the order of writing, checking and removing them matters.
 */
#include "cli/control.h"

#include <fmt/format.h>

#include <iostream>
#include <iterator>
#include <thread>

#include "alarms/pulse.h"
#include "console/console.h"
#include "foundation/text.h"
#include "message/wire.h"
#include "ops/args.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "relay/relay.h"
#include "send/send.h"
#include "storage/registry/listener_alive.h"
#include "storage/veskery/layout.h"
#include "storage/veskery/perch.h"

namespace vesk {

namespace {

// An existing perch shows that the id was used here; without one the text names the state
// directory too, as another one may have been meant.
std::string no_listener_text(const fs::path& veskery, const std::string& id) {
  if (platform::exists(perch_in(veskery, id))) return fmt::format("no listener is running as {}", id);
  return fmt::format("no listener has run as {} in {}", id, path_text(home_path()));
}

}  // namespace

// A listener that ends without a status of its own counts as a success.
int run_poll(const ListenerOptions& options) { return run_listener(options).value_or(kExitOk); }

int run_send(const std::string& target, const std::string& from, std::string body) {
  // The check in define_send saw only "-", so the text read here is checked again. It is read to
  // the end, its final newline included.
  if (body == "-") {
    body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    require_utf8("BODY from standard input", body);
  }
  fs::path veskery = veskery_path();
  // What the road to other machines found, when it has something to say.
  std::string note;
  // The route keeps a pointer to note, so note has to outlive this call.
  SendOutcome outcome = send_to_agent(target, from, body, {}, relay::remote_route(&note));
  // A message stored for later still exits with 0, as spooled and held show; too_large returns 1
  // here, and lost leaves the switch for the failure below.
  switch (outcome) {
    case SendOutcome::delivered:
      write_stdout("delivered\n");
      return 0;
    case SendOutcome::spooled:
      write_stdout("spooled\n");
      // Asked only now, off the delivered path: a sender removes only a row
      // whose process is gone, so a live listener's row is still there.
      if (!note.empty())
        write_stderr(fmt::format("{}\n", note));
      else if (!registered_and_alive(target, veskery))
        write_stderr(fmt::format(
            "vesk send: no listener is registered as {}; the message waits in its spool until one starts\n", target));
      else
        write_stderr(
            fmt::format("vesk send: the listener of {} did not answer; the message waits in its spool\n", target));
      return 0;
    case SendOutcome::too_large:
      write_stderr(
          fmt::format("vesk send: the message is {} bytes; a message holds at most {} bytes with its sender, so it was "
                      "neither sent nor stored\n",
                      body.size(), kMaxFrameBytes));
      return 1;
    case SendOutcome::relayed:
    case SendOutcome::held:
      write_stdout(fmt::format("{}\n", outcome == SendOutcome::relayed ? "relayed" : "held"));
      if (!note.empty()) write_stderr(fmt::format("{}\n", note));
      return 0;
    case SendOutcome::lost:
      break;
  }
  write_stderr(fmt::format("vesk send: the message to {} could not be delivered or stored in {}\n", target,
                           path_text(perch_in(veskery, target) / kSpoolFile)));
  return 1;
}

int run_alarm(const std::string& id, int64_t epoch, const std::string& message) {
  if (auto s = schedule_alarm(id, epoch, message); !s) {
    write_stderr(fmt::format("vesk alarm: the alarm was not stored: {}\n", s.error().text));
    return 1;
  }
  // Printing the epoch tells a caller of --in the computed instant, which is what "alarms
  // --cancel" takes.
  write_stdout(fmt::format("{}\n", epoch));
  return 0;
}

int run_cancel(const std::string& id, int64_t epoch, const std::optional<std::string>& message) {
  auto removed = cancel_alarms(id, epoch, message ? std::optional<std::string_view>(*message) : std::nullopt);
  if (!removed) {
    write_stderr(fmt::format("vesk alarms: nothing was cancelled: {}\n", removed.error().text));
    return 1;
  }
  // Nothing removed is a failure of its own, so a script can tell it from a cancelled alarm by the
  // exit status.
  if (*removed == 0) {
    write_stderr(fmt::format("vesk alarms: {} has no pending alarm at {}{}; nothing was cancelled\n", id, epoch,
                             message ? " with that message" : ""));
    return 1;
  }
  write_stdout(fmt::format("cancelled {} alarm{} of {} at {}\n", *removed, *removed == 1 ? "" : "s", id, epoch));
  return 0;
}

int run_stop(const StopArgs& a) {
  fs::path veskery = veskery_path();
  fs::path perch = perch_in(veskery, a.id);
  fs::path stop_file = perch / kStopFile;
  // The pid is taken once, before the request, and the wait below follows that process, so a
  // listener started later under the same id is not waited for.
  auto pid = live_listener_pid(veskery, a.id);
  if (!pid) {
    // A request nobody took would stop the next listener of this id at once.
    bool cleared = platform::exists(stop_file) && platform::remove_file(stop_file);
    write_stderr(fmt::format("vesk stop: {}{}\n", no_listener_text(veskery, a.id),
                             cleared ? " (a stop request left from before was removed)" : ""));
    return 1;
  }
  if (auto s = platform::write_file(stop_file, ""); !s) {
    write_stderr(fmt::format("vesk stop: cannot create {}: {}\n", path_text(stop_file), s.error().text));
    return 1;
  }
  if (!a.wait) {
    write_stdout(fmt::format("stop requested for {} (pid {})\n", a.id, *pid));
    return 0;
  }
  auto deadline = std::chrono::steady_clock::now() + a.timeout;
  // Ends when the process does or at the deadline, looking every 20 ms: a timeout of 10 seconds
  // allows about 500 looks.
  while (platform::process_alive(*pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Has to be read before the removal below, which would make an untaken request look like a taken
  // one. An untaken request is removed so that it does not stop the next listener.
  bool took = !platform::exists(stop_file);  // the listener removes the request it acts on
  if (!took) platform::remove_file(stop_file);
  if (platform::process_alive(*pid) && took) {
    // Its stop is under way (a registry held by another process can make
    // it take a while): it ends by itself.
    write_stderr(fmt::format("vesk stop: {} (pid {}) took the request and is still stopping after {}; it ends by "
                             "itself (its warnings say what it waits for). Try a longer --timeout to wait for it\n",
                             a.id, *pid, duration_text(a.timeout.count())));
    return 1;
  }
  // A process still alive here had not taken the request when the wait ended; the case above has
  // returned for one that had.
  if (platform::process_alive(*pid)) {
    write_stderr(fmt::format(
        "vesk stop: {} (pid {}) is still running after {}; the request is withdrawn. Try a longer --timeout, "
        "or end the process: kill {}\n",
        a.id, *pid, duration_text(a.timeout.count()), *pid));
    return 1;
  }
  if (took)
    write_stdout(fmt::format("stopped {} (pid {})\n", a.id, *pid));
  else
    write_stdout(fmt::format("stopped {} (pid {} ended before it saw the request)\n", a.id, *pid));
  return 0;
}

int run_set_idle(const std::string& id, bool idle) {
  fs::path veskery = veskery_path();
  fs::path perch = perch_in(veskery, id);
  const char* command = idle ? "idle" : "busy";
  // The perch is not created here: marking an id that has none is refused.
  if (!platform::exists(perch)) {
    write_stderr(fmt::format("vesk {}: {}\n", command, no_listener_text(veskery, id)));
    return 1;
  }
  fs::path marker = perch / kIdleMarkerFile;
  if (idle) {
    if (auto s = platform::write_file(marker, ""); !s) {
      write_stderr(fmt::format("vesk idle: cannot create {}: {}\n", path_text(marker), s.error().text));
      return 1;
    }
    write_stdout(fmt::format("{} is idle: messages are delivered at once\n", id));
  } else {
    // A listener sets the marker again right after it writes a delivery (and
    // once when it starts); a removal that races with that is repeated.
    platform::remove_file(marker);
    // With the removal above this makes four tries over about 120 ms; whether the marker is there
    // afterwards decides the result.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      platform::remove_file(marker);
    }
    if (platform::exists(marker)) {
      write_stderr(fmt::format("vesk busy: cannot remove {}\n", path_text(marker)));
      return 1;
    }
    write_stdout(fmt::format("{} is busy: messages wait in its spool\n", id));
  }
  // Only a note: the marker is already changed, so the status stays 0.
  if (!live_listener_pid(veskery, id))
    write_stderr(fmt::format("vesk {}: note: no listener is running as {} now\n", command, id));
  return 0;
}

}  // namespace vesk
