#include "message/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk {
namespace {

// Only the 4-byte length of a frame.
std::string header(uint32_t len) {
  return std::string{char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
}

TEST(Wire, DecodeFrame) {
  EXPECT_EQ(decode_frame(encode_frame("hi")), "hi");
  EXPECT_EQ(decode_frame(encode_frame("hi") + "x"), "hi");
  EXPECT_EQ(decode_frame(std::string_view("\0\0", 2)), std::nullopt);
  EXPECT_EQ(decode_frame(header(kMaxFrameBytes + 1)), std::nullopt);
}

TEST(Wire, SplitReplyTo) {
  struct Case {
    std::string text, sender, body;
  } cases[] = {
      {"__REPLY_TO__:S\nB\n\n", "S", "B"},
      {"__REPLY_TO__:S", "", "__REPLY_TO__:S"},
      {"__REPLY_TO__:\nB", "", "B"},
      {"B\r\n", "", "B\r"},
      {"__REPLY_TO_:", "", "__REPLY_TO_:"},
      {"__REPLY_TO__:S\nline1\nline2\n", "S", "line1\nline2"},
  };
  for (const auto& c : cases) EXPECT_EQ(split_reply_to(c.text), std::make_pair(c.sender, c.body)) << c.text;
  EXPECT_EQ(compose_reply_to("a", "b\n"), "__REPLY_TO__:a\nb\n");
}

// What a sender writes is read back as it was sent, by the plain split of a
// listener that knows nothing else: a body without a sender that looks like
// a reply-to line stays a body.
TEST(Wire, WireTextReadsBackAsSent) {
  EXPECT_EQ(wire_text("s", "b"), "__REPLY_TO__:s\nb\n");
  EXPECT_EQ(wire_text("", "b"), "b\n");
  EXPECT_EQ(wire_text("", "__REPLY_TO__:m\nhi"), "__REPLY_TO__:\n__REPLY_TO__:m\nhi\n");
  struct Case {
    std::string sender, body, read_sender, read_body;
  } cases[] = {
      {"", "hi", "", "hi"},
      {"a", "trail\n\n", "a", "trail"},
      {"", "__REPLY_TO__:m\nhi", "", "__REPLY_TO__:m\nhi"},
      {"", "__REPLY_TO__:\n__REPLY_TO__:m\nhi", "", "__REPLY_TO__:\n__REPLY_TO__:m\nhi"},
      {"a", "__REPLY_TO__:m\nhi", "a", "__REPLY_TO__:m\nhi"},
      {"", "__REPLY_TO__:m", "", "__REPLY_TO__:m"},
  };
  for (const auto& c : cases) {
    auto expected = std::make_pair(c.read_sender, c.read_body);
    EXPECT_EQ(split_reply_to(wire_text(c.sender, c.body)), expected) << c.body;
    EXPECT_EQ(received_form(c.sender, c.body), expected) << c.body;
    // What was read once reads the same again: a row stored off the wire
    // and handed on (the relay) keeps its sender.
    EXPECT_EQ(received_form(expected.first, expected.second), expected) << c.body;
  }
}

// The id line is taken only when it is a whole line holding a well-formed
// id; anything else leaves the text whole, to be split as a peer wrote it.
TEST(Wire, SplitMessageId) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> split;
  } cases[] = {
      {"__MESSAGE_ID__:m-1\n__REPLY_TO__:a\nhi\n", {{"m-1", "__REPLY_TO__:a\nhi\n"}}},
      {"__MESSAGE_ID__:m.1_x:Y\n", {{"m.1_x:Y", ""}}},
      {"__MESSAGE_ID__:m-1", std::nullopt},            // no line feed
      {"__MESSAGE_ID__:\nrest", std::nullopt},         // empty id
      {"__MESSAGE_ID__:a b\nrest", std::nullopt},      // a character ids never hold
      {"__MESSAGE_ID__:" + std::string(129, 'a') + "\nrest", std::nullopt},  // too long
      {"__REPLY_TO__:a\n__MESSAGE_ID__:m-1\nhi", std::nullopt},             // not first
  };
  for (const auto& c : cases) {
    auto got = split_message_id(c.text);
    ASSERT_EQ(got.has_value(), c.split.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::make_pair(got->first, std::string(got->second)), *c.split) << c.text;
    }
  }
  auto composed = compose_message_id("m-2", "__REPLY_TO__:a\nhi\n");
  EXPECT_EQ(composed, "__MESSAGE_ID__:m-2\n__REPLY_TO__:a\nhi\n");
  EXPECT_EQ(split_message_id(composed)->second, "__REPLY_TO__:a\nhi\n");
}

}  // namespace
}  // namespace vesk
