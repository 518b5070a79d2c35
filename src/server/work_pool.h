// The worker threads that run requests: jobs in one lane (a session) run one
// at a time in the order given; jobs in different lanes, and jobs without a
// lane, run at the same time as far as there are workers. Lanes take turns:
// a lane with many jobs waiting goes to the back of the queue after each one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {

class WorkPool {
public:
    using Job = std::function<void()>;

    // Starts `workers` threads (at least one).
    explicit WorkPool(unsigned workers);
    ~WorkPool();  // Stop()
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues `job` in `lane` (none: a job of its own). A job must not throw.
    void Submit(std::optional<std::string> lane, Job job);

    // Ends the workers once each has finished its job in hand; the jobs still
    // queued are destroyed without running. Later jobs are dropped at once.
    void Stop();

    // The number of worker threads when none is asked for: the processor
    // count (at least one).
    static unsigned DefaultWorkers();

private:
    struct Ready {
        std::optional<std::string> lane;
        Job job;
    };
    void Work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Ready> ready_;
    // The lanes with a job queued or running: their jobs waiting behind it.
    std::map<std::string, std::deque<Job>, std::less<>> lanes_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tarnwick
