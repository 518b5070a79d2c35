// The worker threads that run requests: jobs in one lane (a session) run one
// at a time in the order given; jobs in different lanes, and jobs without a
// lane, run at the same time as far as there are workers. Lanes take turns:
// a lane with many jobs waiting goes to the back of the queue after each one.
// A lane is named by its session's token, a secret: a job finds its lane by
// comparing the token with every lane's in full (SameSecret), so the time
// taken does not depend on where it differs from another session's token.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
    // A lane with a job queued or running: its token and the jobs waiting
    // behind that one.
    struct Lane {
        std::string token;
        std::deque<Job> waiting;
    };
    using Lanes = std::list<Lane>;  // a lane stays where it is while it lives
    struct Ready {
        std::optional<Lanes::iterator> lane;
        Job job;
    };
    // The lane named `token`, or the end; every lane's token is compared.
    Lanes::iterator FindLane(std::string_view token);
    void Work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Ready> ready_;
    Lanes lanes_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tarnwick
