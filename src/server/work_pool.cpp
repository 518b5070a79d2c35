/*
 * Runs jobs on a fixed set of threads, those of one lane in order and one at a time. Submit puts a
 * lane's first job in ready_ and later ones in the lane's own queue; Work moves the next to ready_
 * once the previous has ended. One mutex guards both, and jobs run outside it.
 */
#include "server/work_pool.h"

#include <utility>

#include "server/sessions.h"

namespace tarnwick {

WorkPool::WorkPool(unsigned workers) {
    const unsigned count = workers ? workers : 1;
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { Work(); });
}

WorkPool::~WorkPool() { Stop(); }

unsigned WorkPool::DefaultWorkers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores ? cores : 1;
}

WorkPool::Lanes::iterator WorkPool::FindLane(std::string_view token) {
    // No early exit: the time depends on the number of lanes, not on the tokens.
    auto found = lanes_.end();
    for (auto lane = lanes_.begin(); lane != lanes_.end(); ++lane)
        if (SameSecret(token, lane->token)) found = lane;
    return found;
}

void WorkPool::Submit(std::optional<std::string> lane, Job job) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) return;
        std::optional<Lanes::iterator> in;
        if (lane) {
            const auto found = FindLane(*lane);
            if (found != lanes_.end()) {
                // A lane in the table has a job ready or running; the worker that ends it queues
                // this one.
                found->waiting.push_back(std::move(job));
                return;
            }
            in = lanes_.insert(lanes_.end(), Lane{std::move(*lane), {}});
        }
        ready_.push_back({in, std::move(job)});
    }
    wake_.notify_one();
}

void WorkPool::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        Ready item = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        item.job();
        item.job = nullptr;  // what the job holds is released outside the lock
        lock.lock();
        if (!item.lane) continue;
        std::deque<Job>& waiting = (*item.lane)->waiting;
        if (waiting.empty()) {
            lanes_.erase(*item.lane);
            continue;
        }
        // At the back, other lanes get their turn: with A1 and B1 ready and A2 waiting, B1 is
        // taken before A2.
        ready_.push_back({item.lane, std::move(waiting.front())});
        waiting.pop_front();
        wake_.notify_one();
    }
}

void WorkPool::Stop() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, so no worker misses it between testing the condition and sleeping.
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_)
        if (worker.joinable()) worker.join();
    workers_.clear();
    // Jobs that never ran are destroyed after the lock is released.
    std::deque<Ready> ready;
    Lanes lanes;
    {
        const std::lock_guard lock(mutex_);
        ready.swap(ready_);
        lanes.swap(lanes_);
    }
}

}  // namespace tarnwick
