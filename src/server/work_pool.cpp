#include "server/work_pool.h"

#include <utility>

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

void WorkPool::Submit(std::optional<std::string> lane, Job job) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (lane) {
            const auto [waiting, fresh] = lanes_.try_emplace(*lane);
            if (!fresh) {
                waiting->second.push_back(std::move(job));
                return;
            }
        }
        ready_.push_back({std::move(lane), std::move(job)});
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
        const auto waiting = lanes_.find(*item.lane);
        if (waiting->second.empty()) {
            lanes_.erase(waiting);
            continue;
        }
        ready_.push_back({std::move(item.lane), std::move(waiting->second.front())});
        waiting->second.pop_front();
        wake_.notify_one();
    }
}

void WorkPool::Stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_)
        if (worker.joinable()) worker.join();
    workers_.clear();
    std::deque<Ready> ready;
    std::map<std::string, std::deque<Job>, std::less<>> lanes;
    {
        const std::lock_guard lock(mutex_);
        ready.swap(ready_);
        lanes.swap(lanes_);
    }
}

}  // namespace tarnwick
