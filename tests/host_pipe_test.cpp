// Black-box tests of a host that reads its listener's standard output
// through a pipe it does not always read: a delivery the pipe cannot take
// goes on as soon as the host reads again, and a host that closes its end
// ends the listener.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "listener_fixture.h"
#include "platform/child.h"
#include "send/send.h"

namespace vesk::test {
namespace {

// A FIFO the listener writes its standard output to, and the host's end of
// it, read on a thread of its own as far as the test lets it.
class HostPipe {
 public:
  explicit HostPipe(const fs::path& dir) : path_(dir / "host.fifo") {
    auto mk = platform::ChildProcess::start("/usr/bin/mkfifo", child_args({utf8(path_)}));
    EXPECT_TRUE(mk.ok() && mk->wait_for(kPatience) == 0);
    reader_ = std::thread([this] { read_all(); });
  }
  ~HostPipe() {
    close_end();
    if (!opened_) {  // nobody opened the other end: the reader still waits in its open
      if (std::FILE* w = std::fopen(utf8(path_).c_str(), "wb")) std::fclose(w);
    }
    reader_.join();
  }
  const fs::path& path() const { return path_; }

  // The host reads while this is set, and takes nothing while it is not.
  void reading(bool on) { reading_ = on; }
  // The host closes its end: the listener's next write fails.
  void close_end() { closing_ = true; }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool ended() const { return ended_; }

 private:
  void read_all() {
    std::FILE* f = std::fopen(utf8(path_).c_str(), "rb");  // waits for the listener to open its end
    opened_ = true;
    if (!f) {
      ended_ = true;
      return;
    }
    // A line at a time: the stream hands over what the pipe holds without
    // waiting for a full buffer.
    char buf[4096];
    while (!closing_) {
      if (!reading_) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (!std::fgets(buf, sizeof buf, f)) break;
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(buf);
    }
    std::fclose(f);
    ended_ = true;
  }

  fs::path path_;
  std::thread reader_;
  std::atomic<bool> reading_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> opened_{false};
  std::mutex mutex_;
  std::string text_;
};

class HostPipeTest : public ListenerTest {
 protected:
  void SetUp() override {
    if (platform::kWindows) GTEST_SKIP() << "the host's pipe is a FIFO, POSIX only";
    pipe = std::make_unique<HostPipe>(project.path());
    platform::ChildOptions o;
    o.args = {"-c", "exec \"$0\" poll L msg --interval-ms 100 --format jsonl > \"$1\"", utf8(vesk_bin()),
              utf8(pipe->path())};
    o.env = child_env();
    o.cwd = project.path();
    o.stderr_file = project.path() / "err";
    auto started = platform::ChildProcess::start("/bin/sh", o);
    ASSERT_TRUE(started.ok());
    listener.emplace(std::move(*started));
    ASSERT_TRUE(eventually([&] { return registered("L") && fs::exists(idle("L")); })) << err();
  }
  void TearDown() override {
    if (listener && !listener->wait_for(0ms)) {
      listener->interrupt();
      pipe->reading(true);
      listener->wait_for(kPatience);
    }
  }
  std::string err() { return read_text(project.path() / "err"); }
  static std::string body(int i) { return "m" + std::to_string(i) + " " + std::string(1000, 'p'); }
  // Sends one message at a time, each a batch of its own, until one had to
  // be stored: the pipe is full, and that message's direct write took
  // nothing.
  void fill_the_pipe() {
    for (int i = 0; i < 1000 && waiting("L") == 0; ++i, ++sent)
      EXPECT_EQ(send_to_agent("L", "x", body(sent)), SendOutcome::delivered) << sent;
    EXPECT_GT(waiting("L"), 0u) << "1000 messages of 1 KB did not fill the pipe";
  }
  size_t records(const std::string& text, int i) {
    std::string needle = "\"body\":\"" + body(i) + "\"";
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<HostPipe> pipe;
  std::optional<platform::ChildProcess> listener;
  int sent = 0;  // messages sent, named by their number
};

// The host starts reading late, then pauses twice while more messages come:
// every message reaches it once, none stays in the spool, and the idle
// marker is back at the end.
TEST_F(HostPipeTest, ADeliveryGoesOnWhenTheHostReadsAgain) {
  fill_the_pipe();
  for (int round = 0; round < 3; ++round) {
    pipe->reading(true);
    ASSERT_TRUE(eventually([&] { return records(pipe->text(), sent - 1) == 1 && waiting("L") == 0; }))
        << "round " << round << ": " << waiting("L") << " still in the spool\n"
        << err();
    if (round == 2) break;
    pipe->reading(false);
    fill_the_pipe();
  }
  EXPECT_TRUE(eventually([&] { return fs::exists(idle("L")); }));
  std::string text = pipe->text();
  for (int i = 0; i < sent; ++i) EXPECT_EQ(records(text, i), 1u) << i;
}

// The host's end closes while a delivery waits for it: the listener ends
// as it does for a dead host, with its registration gone, and what it had
// not written stays in the spool for the next one.
TEST_F(HostPipeTest, AHostThatClosesItsEndWhileADeliveryWaitsEndsTheListener) {
  fill_the_pipe();
  size_t left = waiting("L");
  pipe->close_end();
  EXPECT_EQ(listener->wait_for(kPatience), 0) << err();
  EXPECT_NE(err().find("TERMINATED:L"), std::string::npos) << err();
  EXPECT_FALSE(registered("L"));
  EXPECT_GE(waiting("L"), left);
}

}  // namespace
}  // namespace vesk::test
