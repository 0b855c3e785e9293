#include "base/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace vesk {
namespace {

// Ids are valid, unique, and made later sort later: the spool's id index then
// grows at its edge instead of at a random page per message.
TEST(Ids, MadeLaterSortLaterAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_message_id();
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(is_message_id(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
    // Within one millisecond the random part decides; across milliseconds
    // the time part does.
    if (i % 500 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::string later = new_message_id();
      EXPECT_LT(id.substr(0, 12), later.substr(0, 12));
      EXPECT_LT(id, later);
    }
  }
}

}  // namespace
}  // namespace vesk
