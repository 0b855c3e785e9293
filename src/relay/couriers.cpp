/*
 * Hands entries to targets on worker threads and keeps the results until they are fetched. post()
 * picks a lane for each sender and starts its thread on first use; run() takes one entry at a time
 * and files the result in done_, which collect() empties. mu_ guards the queues, counts and
 * results, and is released only while an entry is being delivered.
 */
#include "relay/couriers.h"

namespace vesk::relay {

Couriers::~Couriers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined without mu_, which run() must retake to see stop_. A delivery under way finishes first;
  // entries still queued are not tried.
  for (auto& [key, lane] : lanes_)
    if (lane->thread.joinable()) lane->thread.join();
}

void Couriers::post(const std::string& target, std::vector<Entry> entries) {
  if (entries.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries) {
      auto [it, fresh] = lane_of_.try_emplace({target, field(e, "sender")}, 0);
      // A target's ninth sender gets 8 % 8 = 0 and shares lane 0 with the first.
      if (fresh) it->second = senders_[target]++ % kLanesPerTarget;
      size_t lane_no = it->second;
      auto& lane = lanes_[{target, lane_no}];
      if (!lane) {
        lane = std::make_unique<Lane>();
        lane->thread = std::thread([this, l = lane.get(), target] { run(*l, target); });
      }
      in_flight_.insert({e.key, e.xid});
      ++load_[target];
      lane->queue.push_back(std::move(e));
    }
  }
  cv_.notify_all();
}

void Couriers::drop_queue(Lane& lane, const std::string& key, std::vector<Entry>& out) {
  for (auto it = lane.queue.begin(); it != lane.queue.end();) {
    if (it->key != key) {
      ++it;
      continue;
    }
    out.push_back(std::move(*it));
    it = lane.queue.erase(it);
  }
}

void Couriers::run(Lane& lane, std::string target) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || !lane.queue.empty(); });
    if (stop_) return;
    Entry e = std::move(lane.queue.front());
    lane.queue.pop_front();
    lock.unlock();
    SendOutcome o = deliver_(e);
    lock.lock();
    // Copied because e is moved away before drop_queue() needs the key.
    std::string key = e.key;
    std::vector<Entry> untried;
    in_flight_.erase({e.key, e.xid});
    if (o == SendOutcome::delivered || o == SendOutcome::spooled) {
      done_.taken.push_back(std::move(e));
    } else {
      untried.push_back(std::move(e));
      drop_queue(lane, key, untried);
    }
    // A failed entry with two more of its key queued behind it lowers the load by 3, a taken one
    // by 1.
    size_t finished = untried.empty() ? 1 : untried.size();
    load_[target] -= std::min(load_[target], finished);
    auto& out = o == SendOutcome::held ? done_.not_here : done_.failed;
    for (auto& u : untried) {
      in_flight_.erase({u.key, u.xid});
      out.push_back(std::move(u));
    }
  }
}

Couriers::Outcome Couriers::collect() {
  std::lock_guard lock(mu_);
  Outcome out = std::move(done_);
  done_ = {};
  return out;
}

bool Couriers::in_flight(const std::string& key, const std::string& xid) const {
  std::lock_guard lock(mu_);
  return in_flight_.count({key, xid}) > 0;
}

size_t Couriers::load(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = load_.find(target);
  return it == load_.end() ? 0 : it->second;
}

bool Couriers::busy() const {
  std::lock_guard lock(mu_);
  for (const auto& [t, n] : load_)
    if (n) return true;
  return false;
}

}  // namespace vesk::relay
