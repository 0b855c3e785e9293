// The alarm check program: GoogleTest runs the two checks from a static table.
#include <gtest/gtest.h>

#include "checks.h"
#include "platform/net.h"
#include "platform/program.h"

namespace {

struct Check {
  const char* name;
  void (*run)();
};

// In their stored order.
constexpr Check kChecks[] = {
    {"mid_iteration_alarm_fires_within_5s", vesk::check::mid_iteration_alarm_fires_within_5s},
    {"startup_scan_still_fires_within_5s", vesk::check::startup_scan_still_fires_within_5s},
};

// A check passes by returning and fails by throwing its failure message.
class CheckTest : public testing::Test {
 public:
  explicit CheckTest(void (*run)()) : run_(run) {}
  void TestBody() override { run_(); }

 private:
  void (*run_)();
};

}  // namespace

int main(int argc, char** argv) {
  vesk::platform::init_standard_streams();
  testing::InitGoogleTest(&argc, argv);
  vesk::platform::init_network();
  for (const Check& c : kChecks) {
    auto run = c.run;
    testing::RegisterTest("alarm_check", c.name, nullptr, nullptr, __FILE__, __LINE__,
                          [run]() -> testing::Test* { return new CheckTest(run); });
  }
  int status = RUN_ALL_TESTS();
  vesk::check::remove_isolated_env();
  return status;
}
