// The relay's hand-overs to the listeners of its node, off its reading
// loop: each target's entries go to lanes of their own (one sender's always
// to the same lane, so they stay in order), each lane a thread that hands
// its entries over one at a time. A target that does not answer holds up
// its own lanes only: the loop goes on reading, acknowledging and beating.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay/mailbox.h"
#include "send/send.h"

namespace vesk::relay {

class Couriers {
 public:
  // How one entry is handed over: `delivered` or `spooled` take it; `held`
  // says no listener of its id runs here; anything else is a failure.
  using Deliver = std::function<SendOutcome(const Entry&)>;
  // Lanes per target: as many senders' messages to one target are handed
  // over at once.
  static constexpr size_t kLanesPerTarget = 8;

  explicit Couriers(Deliver deliver) : deliver_(std::move(deliver)) {}
  ~Couriers();
  Couriers(const Couriers&) = delete;
  Couriers& operator=(const Couriers&) = delete;

  // Queues the entries for the target, in their order.
  void post(const std::string& target, std::vector<Entry> entries);

  // What became of the entries since the last collect. A lane whose entry
  // failed or found no listener drops what it still held for that mailbox:
  // those come back as not tried, pending in Redis, with the reason.
  struct Outcome {
    std::vector<Entry> taken;
    std::vector<Entry> not_here;  // the failed one and those behind it, no listener here
    std::vector<Entry> failed;    // the failed one and those behind it
  };
  Outcome collect();

  // Whether the entry is queued or being handed over now.
  bool in_flight(const std::string& key, const std::string& xid) const;
  // Entries queued or in hand for the target.
  size_t load(const std::string& target) const;
  // Whether any lane holds an entry.
  bool busy() const;

 private:
  struct Lane {
    std::deque<Entry> queue;
    std::thread thread;
  };
  void run(Lane& lane, std::string target);
  // With mu_ held: the lane's queue of the key goes to `out` (not tried).
  void drop_queue(Lane& lane, const std::string& key, std::vector<Entry>& out);

  Deliver deliver_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::pair<std::string, size_t>, std::unique_ptr<Lane>> lanes_;
  std::map<std::string, size_t> load_;  // by target
  // The lane of each sender to a target: the senders in turn, so that up to
  // kLanesPerTarget of them are handed over side by side.
  std::map<std::pair<std::string, std::string>, size_t> lane_of_;
  std::map<std::string, size_t> senders_;  // by target: how many have a lane
  std::set<std::pair<std::string, std::string>> in_flight_;  // (key, xid)
  Outcome done_;
};

}  // namespace vesk::relay
