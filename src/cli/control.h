// The commands that act: run a listener, send, schedule an alarm, stop a
// listener, and set or clear the host's idle marker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "listener/listener.h"

namespace vesk {

int run_poll(const ListenerOptions& options);

// body "-" reads standard input.
int run_send(const std::string& target, const std::string& from, std::string body);
int run_alarm(const std::string& id, int64_t epoch, const std::string& message);
// Removes the pending alarms of the id at the epoch (and with the message,
// when given); exit 1 when none was removed.
int run_cancel(const std::string& id, int64_t epoch, const std::optional<std::string>& message);

struct StopArgs {
  std::string id;
  bool wait = true;
  std::chrono::seconds timeout{10};
};
int run_stop(const StopArgs& a);
int run_set_idle(const std::string& id, bool idle);

}  // namespace vesk
