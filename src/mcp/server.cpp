#include "mcp/server.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "console/console.h"
#include "mcp/protocol.h"
#include "platform/net.h"
#include "storage/registry/presence.h"
#include "storage/veskery/history.h"
#include "storage/veskery/layout.h"

namespace vesk::mcp {

namespace {

// At most this many calls that may wait (read_messages) run at once; one
// more is answered with a tool error at once. The other calls are short (a
// send has a few seconds at most): they are queued, never refused, and run
// on at most kShortWorkers threads.
constexpr size_t kMaxCalls = 64;
constexpr size_t kShortWorkers = 8;
// Answers remembered after they were written, so that a cancellation that
// crossed one still takes back what it handed out.
constexpr size_t kRememberedAnswers = 64;

// One line of standard input, or the mark of one longer than kMaxLineBytes.
struct Line {
  std::string text;
  bool too_long = false;
};

// The lines of standard input, read by a thread of their own. The queue is
// shared with that thread, which may outlive the server when the server
// ends first (standard output gone, standard input still open). The reader
// waits while the lines not yet served hold kMaxLineBytes or more, so the
// memory they take stays bounded by about twice the line limit.
struct LineQueue {
  std::mutex m;
  std::condition_variable ready;  // a line, the end, or room for another line
  std::deque<Line> lines;
  size_t bytes = 0;        // of the lines queued
  bool ended = false;      // standard input ended
  bool abandoned = false;  // the server ends: nothing more is wanted
};

// Reads one line (without its line feed) of at most kMaxLineBytes; the rest
// of a longer one is read and dropped. False at the end of input with
// nothing read.
bool read_bounded_line(std::streambuf& in, Line& line) {
  line = {};
  bool any = false;
  for (;;) {
    int c = in.sbumpc();
    if (c == std::char_traits<char>::eof()) return any;
    any = true;
    if (c == '\n') return true;
    if (line.too_long) continue;
    if (line.text.size() == kMaxLineBytes) {
      line.too_long = true;
      std::string().swap(line.text);
      continue;
    }
    line.text.push_back(static_cast<char>(c));
  }
}

void read_lines(const std::shared_ptr<LineQueue>& q) {
  std::cin.tie(nullptr);  // reading never flushes standard output from this thread
  Line line;
  while (read_bounded_line(*std::cin.rdbuf(), line)) {
    std::unique_lock<std::mutex> lock(q->m);
    q->ready.wait(lock, [&] { return q->bytes < kMaxLineBytes || q->abandoned; });
    if (q->abandoned) return;
    q->bytes += line.text.size();
    q->lines.push_back(std::move(line));
    q->ready.notify_all();
  }
  std::lock_guard<std::mutex> lock(q->m);
  q->ended = true;
  q->ready.notify_all();
}

// The answers of one batch, written as one array once every call of it has
// ended; nothing when none of its messages gets an answer.
struct Batch {
  ojson answers = ojson::array();
  std::vector<Reply> replies;  // what the answers' calls hand out, recorded as the array is written
  size_t running = 0;
};

class Server {
 public:
  explicit Server(const std::string& id) : session_(id) {}
  ~Server() { finish(); }

  // Serves until standard input ends or standard output fails.
  int serve(const std::shared_ptr<LineQueue>& q) {
    for (;;) {
      Line line;
      {
        std::unique_lock<std::mutex> lock(q->m);
        q->ready.wait(lock, [&] { return !q->lines.empty() || q->ended || output_failed(); });
        if (output_failed()) {
          q->abandoned = true;
          q->ready.notify_all();
          break;
        }
        if (q->lines.empty()) break;
        line = std::move(q->lines.front());
        q->lines.pop_front();
        q->bytes -= line.text.size();
        q->ready.notify_all();
      }
      if (line.too_long) {
        write(line_too_long());
        continue;
      }
      // Whatever one line does (memory running out while it is handled,
      // say), it ends only its own request.
      try {
        serve_line(line.text);
      } catch (const std::exception& e) {
        write(error_message(nullptr, kInternalError, fmt::format("Internal error: {}", e.what())));
      }
    }
    finish();
    if (output_failed()) {
      write_stderr("vesk mcp: standard output cannot be written; the host is gone\n");
      return 1;
    }
    return 0;
  }

  void set_queue(std::shared_ptr<LineQueue> q) { queue_ = std::move(q); }

 private:
  struct InFlight {
    std::string key;  // the request id, dumped
    std::shared_ptr<Request> request;
    std::thread thread;  // a call that may wait; short calls run on the workers
    bool done = false;
    bool waits = false;
  };
  struct Queued {
    InFlight* f;
    std::shared_ptr<Request> request;
    std::shared_ptr<Batch> batch;
    Job job;
  };

  bool output_failed() {
    std::lock_guard<std::mutex> lock(m_);
    return output_failed_;
  }

  // One line out, whole: the console's standard output writes it under its
  // lock and flushes. A failed write ends the server.
  bool write(const ojson& message) {
    std::string line = dump_line(message);
    line += '\n';
    std::lock_guard<std::mutex> out(out_);
    {
      std::lock_guard<std::mutex> lock(m_);
      if (output_failed_) return false;
    }
    if (write_stdout(line)) return true;
    std::shared_ptr<LineQueue> q;
    {
      std::lock_guard<std::mutex> lock(m_);
      output_failed_ = true;
      for (auto& f : in_flight_) f.request->cancel();
      q = queue_;
    }
    if (q) {
      std::lock_guard<std::mutex> lock(q->m);
      q->ready.notify_all();
    }
    return false;
  }

  void serve_line(const std::string& line) {
    Incoming in = session_.read_line(line);
    if (in.refusal) {
      write(*in.refusal);
      return;
    }
    std::shared_ptr<Batch> batch;
    if (in.batch) {
      batch = std::make_shared<Batch>();
      batch->running = 1;  // the reading of the line
    }
    for (const ojson& m : in.messages) {
      Work w = session_.handle(m, in.batch);
      if (w.cancel) cancel(*w.cancel);
      if (w.reply) answer(batch, std::move(*w.reply));
      if (w.job) start(batch, std::move(w));
    }
    if (batch) end_batch_part(batch, std::nullopt);
  }

  void answer(const std::shared_ptr<Batch>& batch, Reply r) {
    if (!batch) {
      write(r.message);
      return;
    }
    std::lock_guard<std::mutex> lock(m_);
    batch->answers.push_back(std::move(r.message));
  }

  // Counts one part of a batch ended (a call, or the reading of its line,
  // which counts as one part so the batch cannot end before it is read
  // whole), and writes the array when it was the last, recording what the
  // calls' answers hand out (`call`: the reply of the call that ended).
  void end_batch_part(const std::shared_ptr<Batch>& batch, std::optional<ojson> answer, Reply* call = nullptr) {
    ojson answers;
    std::vector<Reply> replies;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (answer) batch->answers.push_back(std::move(*answer));
      if (call) batch->replies.push_back({{}, std::move(call->handing), std::move(call->disowned)});
      if (--batch->running > 0 || batch->answers.empty()) return;
      answers = std::move(batch->answers);
      replies = std::move(batch->replies);
    }
    for (auto& r : replies)
      if (r.handing) r.handing();
    if (!write(answers))
      for (auto& r : replies)
        if (r.disowned) r.disowned();
  }

  // A request in flight is cancelled; one answered already (the
  // cancellation crossed its answer) has what its answer handed out taken
  // back.
  void cancel(const ojson& id) {
    std::string key = dump_line(id);
    std::function<void()> disowned;
    {
      std::lock_guard<std::mutex> lock(m_);
      for (auto& f : in_flight_)
        if (f.key == key) f.request->cancel();
      for (auto it = answered_.begin(); it != answered_.end(); ++it)
        if (it->first == key) {
          disowned = std::move(it->second);
          answered_.erase(it);
          break;
        }
    }
    if (disowned) disowned();
  }

  // A call that may wait runs on a thread of its own, at most kMaxCalls at
  // once; a short one is queued for the workers.
  void start(const std::shared_ptr<Batch>& batch, Work w) {
    reap();
    {
      std::lock_guard<std::mutex> lock(m_);
      const bool waits = w.may_wait;
      if (!waits || waiting_ < kMaxCalls) {
        if (batch) ++batch->running;
        auto request = std::make_shared<Request>(w.progress_token, [this](const ojson& n) { write(n); });
        if (output_failed_) request->cancel();
        in_flight_.push_back({dump_line(w.request_id), request, {}, false, waits});
        InFlight& f = in_flight_.back();
        if (waits) {
          ++waiting_;
          f.thread = std::thread([this, &f, request, batch, job = std::move(w.job)] { run(f, *request, batch, job); });
          return;
        }
        queued_.push_back({&f, request, batch, std::move(w.job)});
        if (workers_.size() < kShortWorkers && idle_workers_ == 0)
          workers_.emplace_back([this] { work(); });
        else
          work_ready_.notify_one();
        return;
      }
    }
    std::string text = fmt::format("the server runs {} calls already; call again when one of them has returned", kMaxCalls);
    answer(batch, {result_message(w.request_id, ojson{{"content", ojson::array({{{"type", "text"}, {"text", text}}})},
                                                      {"isError", true}}),
                   {},
                   {}});
  }

  // A worker: runs the queued short calls in order until the server ends.
  void work() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      ++idle_workers_;
      work_ready_.wait(lock, [&] { return !queued_.empty() || stopping_; });
      --idle_workers_;
      if (queued_.empty()) return;
      Queued q = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      run(*q.f, *q.request, q.batch, q.job);
      lock.lock();
    }
  }

  void run(InFlight& f, Request& request, const std::shared_ptr<Batch>& batch, const Job& job) {
    // A queued call cancelled before its turn is not run at all.
    std::optional<Reply> reply;
    if (!request.cancelled()) reply = job(request);
    if (!reply || request.cancelled()) {
      if (batch) end_batch_part(batch, std::nullopt);
    } else if (batch) {
      end_batch_part(batch, std::move(reply->message), &*reply);
    } else {
      if (reply->handing) reply->handing();
      bool taken_back = !write(reply->message);
      if (!taken_back && reply->disowned) {
        std::lock_guard<std::mutex> lock(m_);
        taken_back = request.cancelled();
        if (!taken_back) {
          answered_.emplace_back(f.key, reply->disowned);
          if (answered_.size() > kRememberedAnswers) answered_.pop_front();
        }
      }
      if (taken_back && reply->disowned) reply->disowned();
    }
    std::lock_guard<std::mutex> lock(m_);
    f.done = true;
  }

  // Forgets the calls that ended, joining the threads of those that had one.
  void reap() {
    std::list<InFlight> ended;
    {
      std::lock_guard<std::mutex> lock(m_);
      for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        auto next = std::next(it);
        if (it->done) {
          if (it->waits) --waiting_;
          ended.splice(ended.end(), in_flight_, it);
        }
        it = next;
      }
    }
    for (auto& f : ended)
      if (f.thread.joinable()) f.thread.join();
  }

  // Ends what waits and lets every call end, the queued ones included.
  void finish() {
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(m_);
      for (auto& f : in_flight_) f.request->end_waiting();
      stopping_ = true;
      workers.swap(workers_);
    }
    work_ready_.notify_all();
    for (auto& w : workers) w.join();
    std::list<InFlight> all;
    {
      std::lock_guard<std::mutex> lock(m_);
      all.swap(in_flight_);
      waiting_ = 0;
    }
    for (auto& f : all)
      if (f.thread.joinable()) f.thread.join();
  }

  Session session_;
  std::mutex out_;  // one line at a time, and no line after standard output failed
  std::mutex m_;    // the calls in flight, the batches, output_failed_
  std::list<InFlight> in_flight_;
  size_t waiting_ = 0;  // the calls of in_flight_ that may wait and are not reaped
  std::deque<Queued> queued_;
  std::deque<std::pair<std::string, std::function<void()>>> answered_;  // by request id, dumped
  std::vector<std::thread> workers_;
  size_t idle_workers_ = 0;
  bool stopping_ = false;
  std::condition_variable work_ready_;
  bool output_failed_ = false;
  std::shared_ptr<LineQueue> queue_;
};

}  // namespace

int run_server(const std::string& id) {
  // A host that closed its end makes a write fail (then status 1), not
  // the process end by SIGPIPE.
  platform::init_network();
  // While it runs, the server is the id's presence: `vesk agents` and
  // list_agents show it (kind mcp) though no listener runs. Optional: a
  // registry that cannot be written only hides it.
  std::optional<Presence> presence;
  if (!id.empty()) {
    const auto projects = project_names();
    auto p = Presence::acquire(id, "mcp", projects.empty() ? "" : projects.front(), veskery_dir());
    if (p)
      presence.emplace(std::move(*p));
    else
      write_stderr(fmt::format("vesk mcp: {} is not listed as present: {}\n", id, p.error().text));
  }
  auto q = std::make_shared<LineQueue>();
  Server server(id);
  server.set_queue(q);
  std::thread reader(read_lines, q);
  int status = server.serve(q);
  bool ended;
  {
    std::lock_guard<std::mutex> lock(q->m);
    ended = q->ended;
  }
  // A reader still blocked on an open standard input is left to the end of
  // the process; the queue it holds outlives the server.
  if (ended)
    reader.join();
  else
    reader.detach();
  return status;
}

}  // namespace vesk::mcp
