#include "message/delivery.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <climits>

#include "base/clock.h"

namespace vesk {
namespace {

std::string epoch_text(const std::optional<int64_t>& epoch) { return epoch ? std::to_string(*epoch) : "null"; }

std::string time_text(const AlarmTime& t) { return fmt::format("{}({})", t.text, epoch_text(t.epoch)); }

// One line that names everything a delivery holds, so a table can state
// the whole expected delivery.
std::string describe(const std::optional<Delivery>& d) {
  if (!d) return "none";
  std::string head = fmt::format("from={} id={} ", d->sender, d->id);
  if (auto* m = std::get_if<PlainMessage>(&d->kind)) return head + "msg " + m->body;
  if (auto* a = std::get_if<FiredAlarm>(&d->kind))
    return head + fmt::format("alarm target={} fired={} {}", time_text(a->target), time_text(a->fired), a->message);
  const auto& r = std::get<PassedRecord>(d->kind);
  std::string parts = "unreadable";
  if (r.parts) {
    parts.clear();
    for (const auto& [name, value] : r.parts->attributes) parts += fmt::format("{}={};", name, value);
    parts += " " + r.parts->content;
  }
  return head + "record " + parts;
}

TEST(Delivery, ClassifiesEachRowOnce) {
  struct Case {
    std::string sender, body, id;
    std::string expected;
  } cases[] = {
      // Messages, and the notice only the listener itself may deliver.
      {"bob", "hello", "m1", "from=bob id=m1 msg hello"},
      {"", "", "", "from= id= msg "},
      {"bob", "busy [WORKING_PERCH_NOTICE] now", "m1", "none"},
      {"me", "busy [WORKING_PERCH_NOTICE] now", "m1", "from=me id=m1 msg busy [WORKING_PERCH_NOTICE] now"},

      // Fired alarms: the times as stored, and as epochs for every zone form
      // a stored time can have; other texts keep no epoch.
      {"me", "TIMED PULSE (target=2026-12-14T10:15:00+01:00; fired=2026-12-14T10:15:02+01:00): hi", "k1",
       "from=me id=k1 alarm target=2026-12-14T10:15:00+01:00(1797239700) "
       "fired=2026-12-14T10:15:02+01:00(1797239702) hi"},
      {"me", "TIMED PULSE (target=2026-12-14T09:15:00Z; fired=2026-12-14T03:45:00-05:30): hi", "k1",
       "from=me id=k1 alarm target=2026-12-14T09:15:00Z(1797239700) fired=2026-12-14T03:45:00-05:30(1797239700) hi"},
      {"me", "TIMED PULSE (target=2026-12-14T10:15:00+00:00; fired=2026-12-14T10:15:00-00:00): hi", "k1",
       "from=me id=k1 alarm target=2026-12-14T10:15:00+00:00(1797243300) "
       "fired=2026-12-14T10:15:00-00:00(1797243300) hi"},
      {"me", "TIMED PULSE (target=@-9223372036854775808; fired=2026-12-14T10:15:00+0100): x", "k2",
       "from=me id=k2 alarm target=@-9223372036854775808(null) fired=2026-12-14T10:15:00+0100(null) x"},
      {"me", "TIMED PULSE (target=2026-12-14T10:15:00; fired=2026-12-14T10:15:00+01:00 ): x", "k2",
       "from=me id=k2 alarm target=2026-12-14T10:15:00(null) fired=2026-12-14T10:15:00+01:00 (null) x"},
      {"me", "TIMED PULSE (target=soon; fired=now): hi", "", "from=me id= alarm target=soon(null) fired=now(null) hi"},
      // Blanks before "fired=", no ": " before the message, lines in it.
      {"me", "TIMED PULSE (target=T;\t  fired=F)no-blank\nsecond", "",
       "from=me id= alarm target=T(null) fired=F(null) no-blank\nsecond"},
      {"me", "TIMED PULSE (target=; fired=): ", "", "from=me id= alarm target=(null) fired=(null) "},

      // The same text from anyone else, and texts that only look like one.
      {"other", "TIMED PULSE (target=2026-12-14T10:15:00+01:00; fired=2026-12-14T10:15:02+01:00): hi", "m2",
       "from=other id=m2 msg TIMED PULSE (target=2026-12-14T10:15:00+01:00; fired=2026-12-14T10:15:02+01:00): hi"},
      {"me", "TIMED PULSE (target=T1 fired=F1): hello", "", "from=me id= msg TIMED PULSE (target=T1 fired=F1): hello"},
      {"me", "TIMED PULSE (when=T1; fired=F1): x", "", "from=me id= msg TIMED PULSE (when=T1; fired=F1): x"},
      {"me", "TIMED PULSE (target=T1; fired=F1: x", "", "from=me id= msg TIMED PULSE (target=T1; fired=F1: x"},
      {"me", " TIMED PULSE (target=T1; fired=F1): x", "", "from=me id= msg  TIMED PULSE (target=T1; fired=F1): x"},
      {"me", "timed pulse (target=a; fired=b): c", "", "from=me id= msg timed pulse (target=a; fired=b): c"},

      // Records passed on, read back once; a record is never an alarm.
      {"L", "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p/a&amp;b\"></EVENT>", "m3",
       "from=L id=m3 record type=file_drop;kind=commune;path=/p/a&b; "},
      {"me", "<EVENT type=\"alarm\" target-time=\"t\">a&lt;b<br>c&#133;</EVENT>", "",
       "from=me id= record type=alarm;target-time=t; a<b\nc\xC2\x85"},
      {"peer", "<EVENT type=\"note\" a=\"1\" a=\"2\">twice</EVENT>", "", "from=peer id= record unreadable"},
      // A control character makes it text like any other.
      {"peer", "<EVENT type=\"note\">a\nb</EVENT>", "", "from=peer id= msg <EVENT type=\"note\">a\nb</EVENT>"},
      {"peer", "<EVENT type=\"note\">\t</EVENT>", "", "from=peer id= record type=note; \t"},
      {"peer", "<EVENT>x</EVENT>", "", "from=peer id= msg <EVENT>x</EVENT>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(classify_delivery("me", c.sender, c.body, c.id)), c.expected) << c.sender << ": " << c.body;
}

// A stored row reaches the host with its own sender and its body as a
// listener reads it off the frame of that message: trailing line feeds
// dropped, and no sender read out of a body, whoever stored the row.
TEST(Delivery, AStoredRowKeepsItsSenderAndBody) {
  struct Case {
    Message stored;
    std::string expected;
  } cases[] = {
      {{"bob", "hello", "m1"}, "from=bob id=m1 msg hello"},
      {{"", "__REPLY_TO__:bob\nhello\n", "m1"}, "from= id=m1 msg __REPLY_TO__:bob\nhello"},
      {{"alice", "__REPLY_TO__:bob\nhello", "m1"}, "from=alice id=m1 msg __REPLY_TO__:bob\nhello"},
      {{"bob", "hello\n\n", "m1"}, "from=bob id=m1 msg hello"},
      {{"", "plain", "row-7"}, "from= id=row-7 msg plain"},
      {{"me", "TIMED PULSE (target=T; fired=F): up", "k1"}, "from=me id=k1 alarm target=T(null) fired=F(null) up"},
      // A body naming the listener's own id is no fired alarm of its own.
      {{"", "__REPLY_TO__:me\nTIMED PULSE (target=T; fired=F): up", "k2"},
       "from= id=k2 msg __REPLY_TO__:me\nTIMED PULSE (target=T; fired=F): up"},
      {{"bob", "busy [WORKING_PERCH_NOTICE]", "m2"}, "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(stored_delivery("me", c.stored)), c.expected) << c.stored.sender << ": " << c.stored.body;
}

// What fire_alarms stores comes back as the epochs it was made of, in
// whatever zone the listener runs; an epoch the system cannot show as a
// date-time comes back without one.
TEST(Delivery, StoredAlarmTextRoundTrips) {
  for (int64_t target : {int64_t{0}, int64_t{1797239700}, int64_t{-86400}, int64_t{4102444800}}) {
    std::string text = fired_alarm_text(target, 1797239702, "wake\nup: (now)");
    EXPECT_EQ(text.rfind(fmt::format("TIMED PULSE (target={}; fired={}): ", iso_local_time(target),
                                     iso_local_time(1797239702)),
                         0),
              0u)
        << text;
    auto d = classify_delivery("me", "me", text, "key");
    ASSERT_TRUE(d);
    const auto* alarm = std::get_if<FiredAlarm>(&d->kind);
    ASSERT_TRUE(alarm) << text;
    EXPECT_EQ(alarm->target.epoch, target);
    EXPECT_EQ(alarm->target.text, iso_local_time(target));
    EXPECT_EQ(alarm->fired.epoch, 1797239702);
    EXPECT_EQ(alarm->message, "wake\nup: (now)");
  }
  auto far = classify_delivery("me", "me", fired_alarm_text(INT64_MIN, 0, "m"), "");
  ASSERT_TRUE(far);
  const auto& alarm = std::get<FiredAlarm>(far->kind);
  EXPECT_EQ(alarm.target.text, "@-9223372036854775808");
  EXPECT_EQ(alarm.target.epoch, std::nullopt);
}

}  // namespace
}  // namespace vesk
