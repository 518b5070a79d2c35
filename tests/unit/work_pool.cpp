// The worker pool in process: one lane's jobs in order and one at a time,
// different lanes side by side (also lanes whose tokens differ only at the
// end or where one is the other's prefix), and a lane that ends and comes
// back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/work_pool.h"

using namespace tarnwick;

namespace {

constexpr auto kPatience = std::chrono::seconds(20);

// Waits for `done` within kPatience.
bool Finished(std::future<void>& done) { return done.wait_for(kPatience) == std::future_status::ready; }

TEST(WorkPool, OneLaneRunsItsJobsInOrderOneAtATime) {
    WorkPool pool(4);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> all_done;
    constexpr int kJobs = 40;
    for (int i = 0; i < kJobs; ++i) {
        pool.Submit("session-a", [&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            {
                const std::lock_guard lock(mutex);
                order.push_back(i);
            }
            running.fetch_sub(1);
            if (i == kJobs - 1) all_done.set_value();
        });
    }
    std::future<void> done = all_done.get_future();
    ASSERT_TRUE(Finished(done));
    EXPECT_FALSE(overlapped);
    std::vector<int> expected(kJobs);
    for (int i = 0; i < kJobs; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(order, expected);
}

// Each job of a pair waits until the other has started: they finish only when
// their lanes (or no lane) let them run at the same time.
TEST(WorkPool, DifferentLanesRunSideBySide) {
    const std::string long_token(64, 'k');
    const struct {
        std::optional<std::string> first, second;
    } pairs[] = {
        {"alpha", "beta"},
        {long_token, long_token.substr(0, 63) + "x"},  // differ in the last character only
        {"abc", "abcd"},                                // one is the other's prefix
        {std::nullopt, std::nullopt},                   // jobs without a lane
        {"alpha", std::nullopt},
    };
    for (const auto& pair : pairs) {
        WorkPool pool(2);
        auto started = std::make_shared<std::atomic<int>>(0);
        std::promise<void> first_done, second_done;
        auto both = [started](std::promise<void>& done) {
            started->fetch_add(1);
            const auto give_up = std::chrono::steady_clock::now() + kPatience;
            while (started->load() < 2 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (started->load() == 2) done.set_value();
        };
        pool.Submit(pair.first, [&] { both(first_done); });
        pool.Submit(pair.second, [&] { both(second_done); });
        std::future<void> first = first_done.get_future(), second = second_done.get_future();
        EXPECT_TRUE(Finished(first) && Finished(second)) << pair.first.value_or("(none)") << " / "
                                                         << pair.second.value_or("(none)");
        pool.Stop();
    }
}

TEST(WorkPool, ALaneThatEmptiedServesItsNextJob) {
    WorkPool pool(1);
    for (int round = 0; round < 3; ++round) {
        std::promise<void> ran;
        pool.Submit("session-a", [&] { ran.set_value(); });
        std::future<void> done = ran.get_future();
        ASSERT_TRUE(Finished(done)) << round;
    }
}

}  // namespace
