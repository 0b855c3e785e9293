/*
 * Pins the JSON form of the info record, the errors of its strict parser, the time and id formats,
 * and the host search. Serialised text is compared byte for byte, so a change in key order or
 * spacing fails here. Functions that read the real clock are matched against patterns because
 * their values change, while the host search runs on handmade process tables.
 */
#include "storage/veskery/info.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/process.h"

namespace vesk {
namespace {

// Sets just the required fields; the state keeps its default and the optional fields stay empty,
// so a test adds what it needs.
InfoJson sample() {
  InfoJson i;
  i.vesk_id = "alice";
  i.started = "2026-12-15 10:00:00 PT";
  i.mode = "msg";
  // The explicit uint32_t matters: from a plain int the conversion would be narrowing, which the
  // variant's constructor does not accept.
  i.pid = PidValue{uint32_t{4242}};
  i.session_id = "s1";
  return i;
}

TEST(Info, SerialisesCompactInFieldOrderLeavingOutAbsentFields) {
  InfoJson i = sample();
  EXPECT_EQ(*serialize_info(i),
            R"({"vesk_id":"alice","started":"2026-12-15 10:00:00 PT","mode":"msg","pid":4242,"session_id":"s1","state":"listener"})");
  i.state = ListenerState::live;
  i.parent_pid = 7;
  i.cwd = "/w/\"q\"\n\x01";
  i.pid = PidValue{std::string("BUSY")};
  i.project_history = {{"app", "main", "T1", "T2"}};
  EXPECT_EQ(*serialize_info(i),
            R"({"vesk_id":"alice","started":"2026-12-15 10:00:00 PT","mode":"msg","pid":"BUSY","session_id":"s1",)"
            R"("state":"live","parent_pid":7,"cwd":"/w/\"q\"\n\u0001","project_history":[{"name":"app","branch":"main",)"
            R"("first_seen":"T1","last_seen":"T2"}]})");
  auto back = parse_info(*serialize_info(i));
  ASSERT_TRUE(back.ok()) << back.error().text;
  // The defaulted comparison covers each field, so this shows that nothing is lost or altered in
  // the round trip.
  EXPECT_EQ(*back, i);
}

TEST(Info, PidForms) {
  // The pid key comes last, so that a case completes the object by appending its value and a
  // closing brace.
  const std::string head = R"({"vesk_id":"a","started":"s","mode":"m","session_id":"x","state":"listener","pid":)";
  // 0 and 4294967295 are the two ends of the u32 range, and 4294967296 is the first value beyond
  // it. 1e3 equals 1000 but is refused because it parses as floating point.
  struct Case {
    std::string pid;
    bool ok;
    bool number;
  } cases[] = {{"4242", true, true},     {"0", true, true},       {"4294967295", true, true},
               {"\"BUSY\"", true, false}, {"\"4242\"", true, false}, {"-1", false, false},
               {"1.5", false, false},    {"4294967296", false, false}, {"1e3", false, false},
               {"true", false, false},   {"null", false, false},  {"[1]", false, false}};
  for (const auto& c : cases) {
    auto r = parse_info(head + c.pid + "}");
    // Must stop the test on a mismatch, since the checks below read either the value or the error
    // according to c.ok.
    ASSERT_EQ(r.ok(), c.ok) << c.pid;
    if (c.ok)
      EXPECT_EQ(r->pid.is_number(), c.number) << c.pid;
    else
      EXPECT_EQ(r.error().text, "data did not match any variant of untagged enum PidValue") << c.pid;
  }
}

TEST(Info, StrictParsing) {
  struct Case {
    std::string text;
    // A "?" stands for an error whose wording is not compared.
    std::string error;  // empty: parses
  } cases[] = {
      {R"({"vesk_id":"a","started":"s","mode":"m","pid":1,"state":"listener"})", "missing field `session_id`"},
      {R"({"vesk_id":"a","vesk_id":"b","started":"s","mode":"m","pid":1,"session_id":"x","state":"listener"})",
       "duplicate field `vesk_id`"},
      {R"({"vesk_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"Live"})", "unknown variant `Live`"},
      {R"( {"extra":[1,2],"vesk_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"working"} )", ""},
      {R"({"vesk_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"spine","project_history":null,"cwd":null})",
       ""},
      {R"({"vesk_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"listener"} x)", "?"},
      {R"([1])", "?"},
      {R"({"vesk_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"listener","project_history":[{"name":"n","branch":"b","first_seen":"f"}]})",
       "missing field `last_seen`"},
  };
  for (const auto& c : cases) {
    auto r = parse_info(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error().text);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      if (c.error != "?") {
        EXPECT_EQ(r.error().text, c.error);
      }
    }
  }
  // An unknown key is accepted but not carried along, so it is gone once the record is written
  // again.
  auto extra = parse_info(R"({"zzz":1,"vesk_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(serialize_info(*extra)->find("zzz"), std::string::npos);
}

TEST(Info, LocalTimestampZoneLabels) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 mean January 2026.
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 4;
  tm.tm_sec = 7;
  EXPECT_EQ(format_local_timestamp(tm, -28800), "2026-01-05 09:04:07 PST");
  EXPECT_EQ(format_local_timestamp(tm, -25200), "2026-01-05 09:04:07 PDT");
  EXPECT_EQ(format_local_timestamp(tm, 3600), "2026-01-05 09:04:07 PT");
  EXPECT_TRUE(std::regex_match(local_timestamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PDT|PST|PT))")));
  EXPECT_TRUE(std::regex_match(utc_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // Nanoseconds since the epoch reached 19 digits in 2001, when the count of seconds passed
  // 1000000000.
  EXPECT_TRUE(std::regex_match(new_session_id(), std::regex("\\d{19,}-" + std::to_string(platform::current_pid()))));
}

TEST(Info, HostPidWalksUpToAClaudeProcessOrGivesTheParent) {
  std::map<uint32_t, platform::ProcessEntry> table = {
      {100, {50, "vesk"}}, {50, {40, "bash"}}, {40, {1, "Claude.exe"}}, {1, {0, "init"}}};
  // The walk goes from 100 to 50, where "bash" does not match, then to 40, where "Claude.exe"
  // matches once lowered.
  EXPECT_EQ(find_host_pid_in(table, 100), 40u);
  table[40].image_name = "node";
  EXPECT_EQ(find_host_pid_in(table, 100), 50u);  // no match: the direct parent
  table[40].image_name = "claud";                  // too short to count
  EXPECT_EQ(find_host_pid_in(table, 100), 50u);
  // A cycle and a missing entry end the walk.
  std::map<uint32_t, platform::ProcessEntry> cyc = {{5, {6, "a"}}, {6, {5, "b"}}};
  // 6 is recorded as the direct parent before the walk returns to 5 and stops.
  EXPECT_EQ(find_host_pid_in(cyc, 5), 6u);
  EXPECT_EQ(find_host_pid_in({}, 5), std::nullopt);
  // Only 10 ancestors are examined.
  std::map<uint32_t, platform::ProcessEntry> chain;
  // Each pid p has parent p + 1, so a walk from 1 examines 2 to 11. The match at 13 is the twelfth
  // ancestor and out of reach, which leaves the direct parent, 2.
  for (uint32_t p = 1; p <= 12; ++p) chain[p] = {p + 1, "sh"};
  chain[13] = {0, "claude"};
  EXPECT_EQ(find_host_pid_in(chain, 1), 2u);
  // 11 is the tenth ancestor, the last one examined, so this pins the limit from the inside.
  chain[11] = {12, "claude-code"};
  EXPECT_EQ(find_host_pid_in(chain, 1), 11u);
}

}  // namespace
}  // namespace vesk
