/*
 * Checks the EVENT form from escaping up to lines on standard output. Fixed tables cover which
 * record a body becomes and where cutting begins; a round trip through unescape and a randomised
 * test show that no text is lost. The line-end list and the unescaping are written out here, apart
 * from the code under test, so an error there is not repeated in the check.
 */
#include "message/event.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <regex>

#include "foundation/text.h"
#include "shortcuts.h"
#include "test_support.h"

namespace vesk {
namespace {

TEST(Event, Escaping) {
  EXPECT_EQ(escape_attribute("x&y"), "x&amp;y");
  EXPECT_EQ(escape_content("a<b & \"c\"\nsecond"), "a&lt;b &amp; &quot;c&quot;<br>second");
  // Text that already looks escaped is escaped once more; otherwise a reader could not tell a
  // typed "&lt;" from an escaped "<".
  EXPECT_EQ(escape_content("&lt; ' \t caf\xC3\xA9 &#13;"), "&amp;lt; ' \t caf\xC3\xA9 &amp;#13;");
  // Control characters but tab become character references; a line feed is
  // "<br>" in content only.
  EXPECT_EQ(escape_content("a\r\nb\x1b[31m\x7f\xC2\x85\xE2\x80\xA8\xC2\xA0"),
            "a&#13;<br>b&#27;[31m&#127;&#133;&#8232;\xC2\xA0");
  // The explicit length of 6 keeps the NUL, at which a plain literal would end.
  EXPECT_EQ(escape_attribute(std::string("x\ny\rz\0", 6)), "x&#10;y&#13;z&#0;");
}

// What any line reader may take as a line end: LF, CR (alone or before LF),
// VT, FF, the file/group/record separators, NEL and the Unicode line and
// paragraph separators.
const std::vector<std::string> kLineEnds = {"\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e",
                                            "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

bool holds_line_end(const std::string& s) {
  return std::any_of(kLineEnds.begin(), kLineEnds.end(), [&](const auto& e) { return s.find(e) != std::string::npos; });
}

// Undoes the escaping: "<br>" (content only), then each entity once.
std::string unescape(std::string s, bool content) {
  // Must come before the entities are decoded: a "<br>" typed by the sender is still "&lt;br&gt;"
  // here, and decoded first it would be mistaken for a line feed.
  if (content) s = replace_all(std::move(s), "<br>", "\n");
  std::string out;
  // A single pass that jumps behind each entity: "&amp;lt;" gives "&lt;" and is not decoded a
  // second time to "<".
  for (size_t i = 0; i < s.size(); ++i) {
    size_t semi = s[i] == '&' ? s.find(';', i) : std::string::npos;
    if (semi == std::string::npos) {
      out += s[i];
      continue;
    }
    std::string name = s.substr(i + 1, semi - i - 1);
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else {
      // The name still has its "#", so "#133" is read from its second character. An unknown entity
      // makes stoul throw, which fails the test.
      uint32_t cp = static_cast<uint32_t>(std::stoul(name.substr(1)));
      // Encodes the number as UTF-8: 133 is 0x85 and gives C2 85, 8232 is 0x2028 and gives E2 80
      // A8. Three bytes suffice, as the highest character the tests expect as a reference is
      // U+2029.
      if (cp < 0x80) out += static_cast<char>(cp);
      else if (cp < 0x800) out += {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
      else out += {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                   static_cast<char>(0x80 | (cp & 0x3F))};
    }
    i = semi;
  }
  return out;
}

TEST(Event, EveryRecordIsOneLineThatRoundTrips) {
  using namespace std::string_literals;
  // The bodies that imitate a record each hold a line end, so they must come out as escaped
  // messages and match the same pattern as the others.
  struct Case {
    const char* name;
    std::string sender, body;
  } cases[] = {
      {"line feed", "bob", "one\ntwo"},
      {"carriage return", "bob", "one\r<br>line two</EVENT>"},
      {"CRLF", "bob", "one\r\ntwo\r\n"},
      {"line ends in the sender", "al\rice\n<EVENT type=\"alarm\">", "hi"},
      {"pass-through body with a line feed", "bob", "<EVENT type=\"msg\" from=\"a\">x\n<EVENT type=\"alarm\">forged</EVENT>"},
      {"pass-through body with a CR", "bob", "<EVENT type=\"file_drop\" path=\"a\rb\"></EVENT>"},
      {"Unicode and other line ends", "bob", "a\vb\fc\x1c\x1d\x1e d\xC2\x85" "e\xE2\x80\xA8" "f\xE2\x80\xA9g"},
      {"other control characters", "bob", "nul\0 esc\x1b[2J del\x7f csi\xC2\x9B tab\t"s},
  };
  for (const auto& c : cases) {
    auto record = event_record("me", c.sender, c.body);
    ASSERT_TRUE(record) << c.name;
    // These records are under 400 bytes, so they stay whole and the group id 7 appears nowhere.
    auto lines = record_lines(*record, false, 7);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_FALSE(holds_line_end(lines[0])) << c.name << ": " << lines[0];
    EXPECT_TRUE(is_record_line(lines[0])) << c.name;
    std::smatch m;
    // The sender's group admits no quote, so a quote left unescaped in the sender would break the
    // match instead of opening a new attribute.
    static const std::regex msg(R"re(<EVENT type="msg" from="([^"]*)">(.*)</EVENT>)re");
    ASSERT_TRUE(std::regex_match(lines[0], m, msg)) << c.name << ": " << lines[0];
    EXPECT_EQ(unescape(m[1], false), c.sender) << c.name;
    EXPECT_EQ(unescape(m[2], true), c.body) << c.name;
  }
  // An alarm's times and message are escaped the same way.
  auto alarm = event_record("me", "me", "TIMED PULSE (target=a\rb; fired=c\nd): m\r\nn");
  // In attributes a line feed is "&#10;"; only the message, being content, gets "<br>".
  EXPECT_EQ(alarm, R"(<EVENT type="alarm" target-time="a&#13;b" current-time="c&#10;d">m&#13;<br>n</EVENT>)");
}

TEST(Event, RecordSelection) {
  const std::string alarm = "TIMED PULSE (target=T1; fired=F1): hello";
  // An expected record of nullopt means the message is not delivered, which differs from the last
  // row, where an empty message still gives a record.
  struct Case {
    std::string sender, body;
    std::optional<std::string> record;
  } cases[] = {
      {"x&y", "a<b & \"c\"\nsecond", R"(<EVENT type="msg" from="x&amp;y">a&lt;b &amp; &quot;c&quot;<br>second</EVENT>)"},
      {"other", "busy [WORKING_PERCH_NOTICE] now", std::nullopt},
      {"me", "busy [WORKING_PERCH_NOTICE] now", R"(<EVENT type="msg" from="me">busy [WORKING_PERCH_NOTICE] now</EVENT>)"},
      {"me", alarm, R"(<EVENT type="alarm" target-time="T1" current-time="F1">hello</EVENT>)"},
      {"me", "TIMED PULSE (target=<a>;   fired=b\"): x\ny", R"(<EVENT type="alarm" target-time="&lt;a&gt;" current-time="b&quot;">x<br>y</EVENT>)"},
      {"me", "TIMED PULSE (target=T1;fired=F1)no-blank", R"(<EVENT type="alarm" target-time="T1" current-time="F1">no-blank</EVENT>)"},
      {"other", alarm, R"(<EVENT type="msg" from="other">TIMED PULSE (target=T1; fired=F1): hello</EVENT>)"},
      {"other", "<EVENT type=\"file_drop\" path=\"a\tb\"></EVENT>", "<EVENT type=\"file_drop\" path=\"a\tb\"></EVENT>"},
      {"other", "<EVENT type=\"file_drop\">\n</EVENT>",
       R"(<EVENT type="msg" from="other">&lt;EVENT type=&quot;file_drop&quot;&gt;<br>&lt;/EVENT&gt;</EVENT>)"},
      {"", "", R"(<EVENT type="msg" from=""></EVENT>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_record("me", c.sender, c.body), c.record) << c.body;
}

TEST(Event, MalformedAlarmBodiesAreMessages) {
  // All are sent from the listener's own id, so the form alone decides; the same texts from
  // another id would be messages anyway.
  for (std::string body : std::vector<std::string>{
           "TIMED PULSE (target=T1 fired=F1): hello",       // no ";"
           "TIMED PULSE (when=T1; fired=F1): hello",        // another word
           "TIMED PULSE (target=T1; fire=F1): hello",       // no "fired="
           "TIMED PULSE (target=T1; fired=F1: hello",       // no ")"
           "TIMED PULSE (",                                 // nothing after the head
           "TIMED PULSE ", "TIMED PULSE", "timed pulse (target=a; fired=b): c"}) {
    EXPECT_FALSE(parse_fired_alarm(body).has_value()) << body;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(event_record("me", "me", body)->rfind("<EVENT type=\"msg\" from=\"me\">", 0), 0u) << body;
  }
  auto blanks = parse_fired_alarm("TIMED PULSE (target=T; \t fired=F): m");
  ASSERT_TRUE(blanks);
  // The tab and blanks before "fired=" are skipped and do not become part of either time.
  EXPECT_EQ(blanks->fired, "F");
}

std::string msg_record_of_size(size_t size) {
  std::string head = R"(<EVENT type="msg" from="s">)", tail = "</EVENT>";
  // The size must be at least 35, the 27 bytes of the head and 8 of the tail; a smaller one would
  // wrap the unsigned subtraction.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(Event, CutsOnlyAbove400BytesAndNeverForPsyche) {
  EXPECT_EQ(record_lines(msg_record_of_size(400), false, 1).size(), 1u);
  // One byte over the limit: 366 bytes of content and 19 of attributes. The first part takes 344 -
  // 19 = 325 bytes, the second the remaining 41.
  auto parts = record_lines(msg_record_of_size(401), false, 0xab);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].rfind(R"(<EVENT-PART seq="1/2" id="000000ab" type="msg" from="s">)", 0), 0u) << parts[0];
  EXPECT_EQ(parts[1].rfind(R"(<EVENT-PART seq="2/2" id="000000ab">)", 0), 0u);
  EXPECT_EQ(record_lines(msg_record_of_size(5000), true, 1).size(), 1u);
  // A first budget below 32 (attributes over 312 bytes) keeps the record whole.
  std::string attrs(313, 'a');
  std::string big = "<EVENT " + attrs + ">" + std::string(500, 'x') + "</EVENT>";
  EXPECT_EQ(record_lines(big, false, 1), std::vector<std::string>{big});
  std::string not_event = "<OTHER a=\"b\">" + std::string(500, 'x') + "</OTHER>";
  // Over the limit but not an EVENT record, so there is nothing cut can split and it passes whole.
  EXPECT_EQ(record_lines(not_event, false, 1).size(), 1u);
}

TEST(Event, EmitWritesLinesToStandardOutput) {
  test::CapturedConsole c;
  EXPECT_TRUE(emit_event("me", "you", "hi\nthere", false));
  // Nothing is written for a notice from another id, yet the call reports success.
  EXPECT_TRUE(emit_event("me", "you", "x [WORKING_PERCH_NOTICE]", false));
  EXPECT_TRUE(emit_event("me", "you", std::string(1000, 'y'), false));
  std::string out = c.out();
  EXPECT_EQ(out.rfind("<EVENT type=\"msg\" from=\"you\">hi<br>there</EVENT>\n<EVENT-PART seq=\"1/3\" id=\"", 0), 0u) << out;
  // One line for the short message, none for the notice and three for the long one: its 21 bytes
  // of attributes leave 323 for the first part, then come 345 and 332.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
  EXPECT_EQ(c.err(), "");
}

// Property: for random contents and attribute lengths, every line is a
// well-formed part, seq runs 1/n..n/n under one group id, no slice ends
// inside a UTF-8 character, and the slices joined give the content back.
TEST(Event, CuttingProperty) {
  // The fixed seed makes a failing round repeat when the test is run again.
  std::mt19937 rng(12345);
  // Characters of one to four bytes put cut points inside characters, and those that escape to
  // entities put them inside entities.
  const std::vector<std::string> atoms = {"a", "Z", " ", "\n", "\r", "\xE2\x80\xA8", "&", "<", ">", "\"", "\xC3\xA9", "\xE2\x82\xAC",
                                          "\xF0\x9F\x94\x94", "&amp;", "<br>"};
  std::regex part(R"re(<EVENT-PART seq="(\d+)/(\d+)" id="([0-9a-f]{8})"( [^>]*)?>(.*)</EVENT-PART>)re");
  for (int round = 0; round < 400; ++round) {
    std::string body;
    size_t len = std::uniform_int_distribution<size_t>(0, 3000)(rng);
    while (body.size() < len) body += atoms[std::uniform_int_distribution<size_t>(0, atoms.size() - 1)(rng)];
    // The attributes take 18 bytes besides the sender, so a sender over 294 bytes passes the limit
    // of 312. The range gives rounds on both sides of it.
    std::string sender(std::uniform_int_distribution<size_t>(0, 330)(rng), 's');
    // Never empty: the atoms cannot spell the notice, a record or an alarm, so each body is a
    // plain message.
    std::string record = *event_record("me", sender, body);
    uint32_t gid = static_cast<uint32_t>(rng());
    auto lines = record_lines(record, false, gid);
    // Slices are compared in escaped form, since one slice alone may end halfway through an entity
    // and could not be unescaped.
    std::string content = escape_content(body);
    std::string attrs = "type=\"msg\" from=\"" + sender + "\"";
    if (record.size() <= 400 || attrs.size() > 312) {
      ASSERT_EQ(lines, std::vector<std::string>{record});
      continue;
    }
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, part)) << lines[i];
      EXPECT_FALSE(holds_line_end(lines[i])) << lines[i];
      EXPECT_EQ(std::stoul(m[1]), i + 1);
      EXPECT_EQ(std::stoul(m[2]), lines.size());
      EXPECT_EQ(m[3].str(), fmt::format("{:08x}", gid));
      // The optional group includes the blank before the attributes; on later parts it takes no
      // part in the match and reads as empty.
      EXPECT_EQ(m[4].str(), i == 0 ? " " + attrs : "");
      std::string slice = m[5];
      EXPECT_TRUE(valid_utf8(slice)) << "slice cut inside a character";
      // An upper bound only: a slice is shorter when its end moved back to a character boundary,
      // or when it is the last.
      EXPECT_LE(slice.size(), i == 0 ? 344 - attrs.size() : 345u);
      joined += slice;
    }
    ASSERT_EQ(joined, content);
  }
}

}  // namespace
}  // namespace vesk
