#include "platform/core/Parallel.h"

#include "platform/core/Interruption.h"
#include "platform/core/LargeBuffers.h"
#include "platform/core/Log.h"
#include "platform/testing/Testing.h"
#include "support/ForkedChild.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <numeric>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace Tervalon;

TEST(ParallelForEach, RunsEveryIndexOnce) {
    const std::vector<std::pair<int, int>> cases{{0, 0}, {1, 0}, {7, 0}, {1000, 0}, {1000, 1}, {50, 3}};
    for (const auto& [count, maxWorkers] : cases) {
        std::vector<std::atomic<int>> runs(size_t(count) + 1);
        Parallel::forEach(count, [&](int i) { ++runs[size_t(i)]; }, maxWorkers);
        for (int i = 0; i < count; ++i) EXPECT_EQ(runs[size_t(i)].load(), 1) << count << " tasks, index " << i;
        EXPECT_EQ(runs[size_t(count)].load(), 0);
    }
}

namespace {

// A host that hears one Ctrl-C, on the thread that made the call, as Python's does.
std::thread::id g_hostThread;
std::atomic<bool> g_ctrlC{false};
bool hostCheck() { return std::this_thread::get_id() == g_hostThread && g_ctrlC.exchange(false); }

}  // namespace

TEST(ParallelInterruption, AStopTheCallerHearsEndsTheTasksOnEveryThread) {
    // The tasks run until they hear of a stop; only the calling thread hears the host, whether
    // it runs tasks itself, only waits for them, or calls from inside a task of another call.
    using Clock = std::chrono::steady_clock;
    std::atomic<int> stopped{0}, ranOut{0};
    const std::function<void(int)> untilStopped = [&](int) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        try {
            while (Clock::now() < deadline) {
                Interruption::check();
                std::this_thread::yield();
            }
        } catch (const Interrupted&) {
            ++stopped;
            throw;
        }
        ++ranOut;
    };
    const std::vector<std::pair<const char*, std::function<void()>>> calls{
        {"forEach", [&] { Parallel::forEach(8, untilStopped); }},
        {"forEachKeepingMemory", [&] { Parallel::forEachKeepingMemory(2, 0, untilStopped); }},
        {"forEachWithCaller", [&] { Parallel::forEachWithCaller(8, untilStopped, 0, [] {}); }},
        {"nested forEach", [&] { Parallel::forEach(2, [&](int) { Parallel::forEach(4, untilStopped); }); }},
    };
    const Interruption::Check previous = Interruption::currentCheck();
    Interruption::setCheck(&hostCheck);
    g_hostThread = std::this_thread::get_id();
    for (const auto& [name, call] : calls) {
        stopped = 0;
        ranOut = 0;
        g_ctrlC = true;
        EXPECT_THROW(call(), Interrupted) << name;
        EXPECT_GE(stopped.load(), 1) << name;
        EXPECT_EQ(ranOut.load(), 0) << name;
        // Nothing of the stop stays behind: the next call runs every index.
        std::atomic<int> runs{0};
        Parallel::forEach(8, [&](int) {
            Interruption::check();
            ++runs;
        });
        EXPECT_EQ(runs.load(), 8) << name;
    }
    Interruption::setCheck(previous);
}

TEST(ParallelInterruption, AStopOutweighsAFailureBesideIt) {
    // The host's Ctrl-C was taken: the caller must hear of it, not of another task's error.
    const Interruption::Check previous = Interruption::currentCheck();
    Interruption::setCheck(&hostCheck);
    g_hostThread = std::this_thread::get_id();
    g_ctrlC = true;
    EXPECT_THROW(Parallel::forEach(8,
                                   [&](int i) {
                                       if (i == 0) throw std::runtime_error("task failed");
                                       const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                       while (std::chrono::steady_clock::now() < deadline) {
                                           Interruption::check();
                                           std::this_thread::yield();
                                       }
                                   }),
                 Interrupted);
    Interruption::setCheck(previous);
}

TEST(ParallelForBlocks, CoversEveryRowOnceInNonEmptyBlocks) {
    // Fewer rows than blocks, one row, many rows, none; and from inside a task of forEach,
    // as the passes after a stereo matcher run.
    for (const int count : {0, 1, 5, 97, 10007}) {
        for (const bool nested : {false, true}) {
            std::vector<std::atomic<int>> runs(size_t(count) + 1);
            std::atomic<bool> badBlock{false};
            auto pass = [&] {
                Parallel::forBlocks(count, [&](int begin, int end) {
                    if (begin < 0 || begin >= end || end > count) badBlock = true;
                    for (int y = begin; y < end; ++y) ++runs[size_t(y)];
                });
            };
            if (nested)
                Parallel::forEach(2, [&](int task) {
                    if (task == 0) pass();
                });
            else
                pass();
            EXPECT_FALSE(badBlock.load()) << count << " rows";
            for (int y = 0; y < count; ++y) EXPECT_EQ(runs[size_t(y)].load(), 1) << count << " rows, row " << y;
            EXPECT_EQ(runs[size_t(count)].load(), 0);
        }
    }
}

TEST(ParallelForEach, ThrowsTheFirstErrorOnceEveryIndexRan) {
    std::atomic<int> runs{0};
    EXPECT_THROW(Parallel::forEach(200,
                                   [&](int i) {
                                       ++runs;
                                       if (i % 50 == 3) throw std::runtime_error("task failed");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(runs.load(), 200);
}

TEST(ParallelForEach, FinishesWhenCalledFromItsOwnTasksAndFromManyThreads) {
    // Every helper may be busy with an outer task: the inner calls must still finish.
    std::atomic<int> inner{0};
    auto nested = [&] {
        Parallel::forEach(16, [&](int) { Parallel::forEach(16, [&](int) { ++inner; }); });
    };
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) callers.emplace_back(nested);
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(inner.load(), 4 * 16 * 16);
}

TEST(ParallelForEach, KeepsToOpenCVsThreadSetting) {
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    Parallel::forEach(64, [&](int) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(std::this_thread::get_id());
    });
    const int workers = Parallel::workersFor(64);
    cv::setNumThreads(threads);
    EXPECT_EQ(workers, 1);
    EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(Parallel::workersFor(3, 2), std::min(2, Parallel::workersFor(3)));
    EXPECT_LE(Parallel::workersFor(3), 3);
}

TEST(ParallelForEachWithCaller, HandsEveryFinishedIndexToTheCallerBeforeReturning) {
    // Serial (OpenCV's threads set to 1) and parallel: between() runs on the calling thread
    // only, and the last call sees every index finished, so nothing is left unhanded.
    const int threads = cv::getNumThreads();
    for (const int setting : {1, threads}) {
        cv::setNumThreads(setting);
        const int count = 40;
        std::mutex mutex;
        std::vector<int> finished, handed;
        std::atomic<bool> elsewhere{false};
        const std::thread::id caller = std::this_thread::get_id();
        Parallel::forEachWithCaller(
            count,
            [&](int i) {
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 3)));
                std::lock_guard<std::mutex> lock(mutex);
                finished.push_back(i);
            },
            0,
            [&] {
                if (std::this_thread::get_id() != caller) elsewhere = true;
                std::lock_guard<std::mutex> lock(mutex);
                handed.insert(handed.end(), finished.begin() + std::ptrdiff_t(handed.size()), finished.end());
            });
        cv::setNumThreads(threads);
        EXPECT_FALSE(elsewhere.load()) << setting << " threads";
        std::sort(handed.begin(), handed.end());
        std::vector<int> every(count);
        std::iota(every.begin(), every.end(), 0);
        EXPECT_EQ(handed, every) << setting << " threads";
    }
}

TEST(ParallelForEachWithCaller, AFailingCallerStepStillLetsEveryIndexRun) {
    std::atomic<int> runs{0};
    int calls = 0;
    EXPECT_THROW(Parallel::forEachWithCaller(
                     100, [&](int) { ++runs; }, 0,
                     [&] {
                         ++calls;
                         throw std::runtime_error("conversion failed");
                     }),
                 std::runtime_error);
    EXPECT_EQ(runs.load(), 100);
    EXPECT_EQ(calls, 1);
}

TEST(ParallelForEach, WorksInAForkedChild) {
    // The child has none of the parent's helper threads; it must not wait for them.
    std::atomic<int> runs{0};
    Parallel::forEach(64, [&](int) { ++runs; });
    ASSERT_EQ(runs.load(), 64);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);  // a hang ends the child with a signal, which fails the test
        std::atomic<int> childRuns{0};
        Parallel::forEach(64, [&](int) { ++childRuns; });
        _exit(childRuns.load() == 64 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(ParallelForEachKeepingMemory, RunsEveryIndexOnceOnItsOwnThreads) {
    // The caller waits while at most kMemoryKeepers threads of their own run the tasks, the
    // same ones on every call (the memory they keep stays useful); errors come back once
    // every index ran; a call from one of their tasks, one with OpenCV set to a single thread
    // and one made while another runs on them run on the calling thread; a forked child starts
    // threads of its own.
    std::mutex mutex;
    std::set<std::thread::id> seen;
    auto record = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(std::this_thread::get_id());
    };
    for (const int count : {0, 1, 2, 5, 300}) {
        std::vector<std::atomic<int>> runs(size_t(count) + 1);
        Parallel::forEachKeepingMemory(count, 1 << 20, [&](int i) {
            record();
            ++runs[size_t(i)];
        });
        for (int i = 0; i < count; ++i) EXPECT_EQ(runs[size_t(i)].load(), 1) << count << " tasks, index " << i;
        EXPECT_EQ(runs[size_t(count)].load(), 0);
    }
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
    EXPECT_GE(seen.size(), 1u);
    EXPECT_LE(seen.size(), size_t(Parallel::kMemoryKeepers));

    std::atomic<int> runs{0};
    EXPECT_THROW(Parallel::forEachKeepingMemory(40, 0,
                                                [&](int i) {
                                                    ++runs;
                                                    if (i % 10 == 1) throw std::runtime_error("task failed");
                                                }),
                 std::runtime_error);
    EXPECT_EQ(runs.load(), 40);

    std::atomic<int> inner{0};
    Parallel::forEachKeepingMemory(4, 0, [&](int) {
        const std::thread::id outer = std::this_thread::get_id();
        Parallel::forEachKeepingMemory(8, 0, [&](int) {
            EXPECT_EQ(std::this_thread::get_id(), outer);
            ++inner;
        });
    });
    EXPECT_EQ(inner.load(), 32);

    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    std::set<std::thread::id> serial;
    Parallel::forEachKeepingMemory(6, 0, [&](int) { serial.insert(std::this_thread::get_id()); });
    cv::setNumThreads(threads);
    EXPECT_EQ(serial, std::set<std::thread::id>{std::this_thread::get_id()});

    // While another call runs on those threads, a call runs on the calling thread.
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        Parallel::forEachKeepingMemory(Parallel::kMemoryKeepers, 0, [&](int) {
            ++started;
            while (!release) std::this_thread::yield();
        });
    });
    while (started < Parallel::kMemoryKeepers) std::this_thread::yield();
    std::set<std::thread::id> meanwhile;
    Parallel::forEachKeepingMemory(3, 0, [&](int) { meanwhile.insert(std::this_thread::get_id()); });
    release = true;
    holder.join();
    EXPECT_EQ(meanwhile, std::set<std::thread::id>{std::this_thread::get_id()});

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);  // a hang ends the child with a signal, which fails the test
        std::atomic<int> childRuns{0};
        Parallel::forEachKeepingMemory(16, 0, [&](int) { ++childRuns; });
        _exit(childRuns.load() == 16 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

namespace {

std::mutex g_choreMutex;
std::condition_variable g_choreRan;
std::multiset<std::thread::id> g_choreThreads;

void recordChore() {
    std::lock_guard<std::mutex> lock(g_choreMutex);
    g_choreThreads.insert(std::this_thread::get_id());
    g_choreRan.notify_all();
}

/// The threads that ran `run` with every other thread of the loop waiting for them all.
template <class Loop>
std::set<std::thread::id> threadsOf(int threads, Loop loop) {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::atomic<int> arrived{0};
    loop([&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(std::this_thread::get_id());
        }
        ++arrived;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (arrived.load() < threads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
    return seen;
}

}  // namespace

TEST(ParallelOnEveryThread, RunsTheChoreOnceOnEachThreadOfOursAndOfOpenCVs) {
    const int threads = Parallel::workersFor(1 << 20);
    const std::set<std::thread::id> ours = threadsOf(threads, [&](const std::function<void()>& run) {
        Parallel::forEach(threads, [&](int) { run(); });
    });
    const int openCvThreads = std::max(1, cv::getNumThreads());
    const std::set<std::thread::id> openCvs = threadsOf(openCvThreads, [&](const std::function<void()>& run) {
        cv::parallel_for_(cv::Range(0, openCvThreads), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) run();
        }, openCvThreads);
    });
    {
        std::lock_guard<std::mutex> lock(g_choreMutex);
        g_choreThreads.clear();
    }
    Parallel::onEveryThread(&recordChore);
    std::unique_lock<std::mutex> lock(g_choreMutex);
    g_choreRan.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::all_of(ours.begin(), ours.end(), [](auto id) { return g_choreThreads.count(id) > 0; }) &&
               std::all_of(openCvs.begin(), openCvs.end(), [](auto id) { return g_choreThreads.count(id) > 0; });
    });
    for (const auto& id : ours) EXPECT_EQ(g_choreThreads.count(id), 1u);
    for (const auto& id : openCvs) EXPECT_EQ(g_choreThreads.count(id), 1u);
    for (const auto& id : g_choreThreads) EXPECT_EQ(g_choreThreads.count(id), 1u);
}

TEST(ParallelOnEveryThread, ReturnsWhileHelpersAreBusyAndTheyRunTheChoreAfterwards) {
    // A helper busy with a task is not waited for (a task may ask for chores itself, and
    // another caller's task may run for long); it runs the chore once its task ends. Asked
    // from within OpenCV's parallel region, the chore runs on the asking thread.
    if (Parallel::workersFor(1 << 20) < 2) GTEST_SKIP() << "one thread: no helper to be busy";
    std::atomic<bool> release{false};
    std::atomic<int> busy{0};
    const int helpers = Parallel::workersFor(1 << 20) - 1;
    std::thread caller([&] {
        Parallel::forEach(helpers + 1, [&](int) {
            ++busy;
            while (!release.load()) std::this_thread::yield();
        });
    });
    while (busy.load() < helpers + 1) std::this_thread::yield();
    {
        std::lock_guard<std::mutex> lock(g_choreMutex);
        g_choreThreads.clear();
    }
    Parallel::onEveryThread(&recordChore);  // would never return if it waited for them
    size_t beforeRelease = 0;
    {
        std::lock_guard<std::mutex> lock(g_choreMutex);
        beforeRelease = g_choreThreads.size();
    }
    release = true;
    caller.join();
    {
        std::unique_lock<std::mutex> lock(g_choreMutex);
        const bool all = g_choreRan.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return g_choreThreads.size() >= beforeRelease + size_t(helpers); });
        EXPECT_TRUE(all) << g_choreThreads.size() << " chores, " << beforeRelease << " before the helpers were free";
        g_choreThreads.clear();
    }
    std::thread::id asker;
    cv::parallel_for_(cv::Range(0, 4), [&](const cv::Range& range) {
        if (range.start != 0) return;
        asker = std::this_thread::get_id();
        Parallel::onEveryThread(&recordChore);
    });
    std::lock_guard<std::mutex> lock(g_choreMutex);
    EXPECT_EQ(g_choreThreads.count(asker), 1u);
}

TEST(ParallelRunInTurn, RunsEveryJobOnOneThreadOneAtATime) {
    // Jobs from many threads at once run on one thread of their own, never two at a time;
    // an error comes back to its caller; a job that asks again runs the inner job itself;
    // a forked child starts a thread of its own.
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::atomic<int> running{0}, overlaps{0}, runs{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 6; ++c)
        callers.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                Parallel::runInTurn([&] {
                    if (running.fetch_add(1) != 0) ++overlaps;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        seen.insert(std::this_thread::get_id());
                    }
                    std::this_thread::yield();
                    ++runs;
                    --running;
                });
        });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(runs.load(), 120);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);

    EXPECT_THROW(Parallel::runInTurn([] { throw std::runtime_error("job failed"); }), std::runtime_error);
    int inner = 0;
    Parallel::runInTurn([&] { Parallel::runInTurn([&] { ++inner; }); });
    EXPECT_EQ(inner, 1);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);  // a hang ends the child with a signal, which fails the test
        int childRuns = 0;
        Parallel::runInTurn([&] { ++childRuns; });
        _exit(childRuns == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

namespace {

void failingChore() { throw std::runtime_error("upkeep failed"); }

/// Waits (10 s at most) until some thread ran recordChore; the threads that did.
std::multiset<std::thread::id> threadsThatRanTheChore() {
    std::unique_lock<std::mutex> lock(g_choreMutex);
    g_choreRan.wait_for(lock, std::chrono::seconds(10), [] { return !g_choreThreads.empty(); });
    return g_choreThreads;
}

}  // namespace

TEST(ParallelRunAfterPause, RunsEachChoreOnceOnAHelperWhenItsTimeComes) {
    // A chore scheduled again before its time runs once (the test runs what waits at once
    // instead of waiting an hour); one due now runs by itself on one of forEach's helpers
    // (the timer's thread never allocates), also after another chore threw; a forked child,
    // which has none of the parent's threads, starts a timer of its own.
    const int threads = Parallel::workersFor(1 << 20);
    const std::set<std::thread::id> helpers = threadsOf(threads, [&](const std::function<void()>& run) {
        Parallel::forEach(threads, [&](int) { run(); });
    });
    Parallel::runWaitingChoresNow();
    {
        std::lock_guard<std::mutex> lock(g_choreMutex);
        g_choreThreads.clear();
    }
    for (int i = 0; i < 3; ++i) Parallel::runAfterPause(&recordChore, std::chrono::hours(1));
    EXPECT_EQ(Parallel::runWaitingChoresNow(), 1);
    EXPECT_EQ(Parallel::runWaitingChoresNow(), 0);
    {
        std::lock_guard<std::mutex> lock(g_choreMutex);
        EXPECT_EQ(g_choreThreads, std::multiset<std::thread::id>{std::this_thread::get_id()});
        g_choreThreads.clear();
    }
    Parallel::runAfterPause(&failingChore, std::chrono::milliseconds(0));
    Parallel::runAfterPause(&recordChore, std::chrono::milliseconds(0));
    const std::multiset<std::thread::id> ran = threadsThatRanTheChore();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_NE(*ran.begin(), std::this_thread::get_id());
    if (threads > 1) {
        EXPECT_EQ(helpers.count(*ran.begin()), 1u);
    }

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);  // a hang ends the child with a signal, which fails the test
        {
            std::lock_guard<std::mutex> lock(g_choreMutex);
            g_choreThreads.clear();
        }
        Parallel::runAfterPause(&recordChore, std::chrono::milliseconds(0));
        _exit(threadsThatRanTheChore().size() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

namespace {
std::atomic<int> g_slowChoreStage{0};
std::mutex g_slowChoreLock;  // held by the chore while it runs, as the budget's lock is

void slowChore() {
    std::lock_guard<std::mutex> lock(g_slowChoreLock);
    g_slowChoreStage = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_slowChoreStage = 2;
}
}  // namespace

TEST(ParallelRunAfterPause, AForkWaitsForTheChoreThatIsRunning) {
    // The give-back after a pause runs whenever the program is idle, so a program may fork in
    // its middle: the child would inherit its locks held by a thread it does not have, and
    // hang on the first of them.
    Parallel::runWaitingChoresNow();
    g_slowChoreStage = 0;
    Parallel::runAfterPause(&slowChore, std::chrono::milliseconds(0));
    while (g_slowChoreStage == 0) std::this_thread::yield();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);
        const bool ended = g_slowChoreStage == 2;
        std::lock_guard<std::mutex> lock(g_slowChoreLock);
        _exit(ended ? 0 : 1);
    }
    EXPECT_EQ(g_slowChoreStage, 2);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

namespace {

void noChore() {}

/// Whether each of the first `count` counters is 1; sets them all to 0.
bool eachOnce(std::vector<std::atomic<int>>& runs, int count) {
    bool once = true;
    for (int i = 0; i < int(runs.size()); ++i) once &= runs[size_t(i)].exchange(0) == (i < count ? 1 : 0);
    return once;
}

/// Runs forEach, forEachKeepingMemory, forEachWithCaller and forBlocks; whether each ran
/// every index once.
bool everyIndexRunsOnce() {
    std::vector<std::atomic<int>> runs(64);
    const std::function<void(int)> count = [&](int i) { ++runs[size_t(i)]; };
    bool right = true;
    Parallel::forEach(64, count);
    right &= eachOnce(runs, 64);
    Parallel::forEachKeepingMemory(16, 0, count);
    right &= eachOnce(runs, 16);
    Parallel::forEachWithCaller(32, count, 0, [] {});
    right &= eachOnce(runs, 32);
    Parallel::forBlocks(64, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) ++runs[size_t(i)];
    });
    return right && eachOnce(runs, 64);
}

/// Uses every pool and the timer, as a forked child may; whether each call did its work.
bool everyPoolWorks() {
    const bool right = everyIndexRunsOnce();
    int inTurn = 0;
    Parallel::runInTurn([&] { ++inTurn; });
    Parallel::runAfterPause(&noChore, std::chrono::hours(1));
    return right && inTurn == 1 && Parallel::runWaitingChoresNow() == 1;
}

}  // namespace

TEST(ParallelThreadLimit, EveryCallFinishesOnTheThreadsThatCouldStart) {
    // Under a limit on the user's processes a pool starts some of its threads or none, and the
    // timer may not start: every index still runs once, on the threads there are (the caller
    // at least); a job in turn and a chore after a pause run or fail with std::system_error;
    // once threads start again, so do the ones that were missing. Each case runs in a child,
    // whose pools are not started yet.
    for (const int starts : {0, 1, 3, 8}) {
        const bool finished = TervalonTest::finishesInAChild([starts] {
            Testing::failThreadStartsAfter(starts);
            bool right = everyIndexRunsOnce();
            int inTurn = 0;
            try {
                Parallel::runInTurn([&] { ++inTurn; });
                right &= inTurn == 1;
            } catch (const std::system_error&) {
                right &= inTurn == 0;
            }
            try {
                Parallel::runAfterPause(&noChore, std::chrono::hours(1));
                right &= Parallel::runWaitingChoresNow() == 1;
            } catch (const std::system_error&) {
            }
            Parallel::onEveryThread(&noChore);
            Testing::failThreadStartsAfter(-1);
            return right && everyPoolWorks();
        });
        EXPECT_TRUE(finished) << starts << " threads could start";
    }
}

TEST(ParallelFork, AChildForkedWhileThePoolsStartFindsThemFree) {
    // The pools and the timer start on first use, under a lock that a fork from another thread
    // must not leave held in the child. Each round is a process of its own, whose pools have
    // not started yet; its main thread forks while a second thread starts them.
    for (int round = 0; round < 6; ++round) {
        const bool finished = TervalonTest::finishesInAChild([] {
            std::atomic<bool> starting{false};
            std::thread starter([&] {
                starting = true;
                everyPoolWorks();
            });
            while (!starting) std::this_thread::yield();
            std::vector<pid_t> children;
            for (int c = 0; c < 4; ++c) children.push_back(TervalonTest::forkChild(&everyPoolWorks));
            starter.join();
            bool all = true;
            for (const pid_t child : children) all &= TervalonTest::finishedInChild(child);
            return all;
        });
        EXPECT_TRUE(finished) << "round " << round;
    }
}

TEST(ParallelFork, AForkWaitsForAThreadThatHoldsALockOfOursWhileItUsesThePools) {
    // A fork takes our locks one after the other; a thread that holds one may go on, while the
    // fork waits for it, to keep memory, allocate an image, log and start the pools and the
    // timer: a fork that held the locks of those already would wait for it for good. Each round
    // is a process of its own, whose pools have not started yet.
    for (const char* lock : {"depth models", "log sinks"}) {
        const bool finished = TervalonTest::finishesInAChild([lock] {
            std::atomic<bool> worked{false};
            Testing::holdLock(lock, std::chrono::seconds(20), [&worked] {
                const uint64_t entry = LargeBuffers::keptMemory().newEntry();
                worked = LargeBuffers::keptMemory().keep(entry, 64, [] {}) &&
                         !LargeBuffers::allocateImage({4096, 1024}, CV_8UC1).empty() && everyPoolWorks();
                LargeBuffers::keptMemory().forget(entry);
                Log::log(Log::Debug, "", "held while a fork waits");
            });
            const pid_t child = TervalonTest::forkChild(&everyPoolWorks);
            Testing::releaseHeldLock();
            return TervalonTest::finishedInChild(child) && worked;
        });
        EXPECT_TRUE(finished) << lock;
    }
}

namespace {
std::atomic<int> g_longChoreRuns{0};
std::atomic<bool> g_longChoreAsked{false};

/// Upkeep made of many short steps, as the give-back after a pause: 20 s unless asked to stop.
void longChore() {
    if (++g_longChoreRuns > 1) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (Parallel::choreAskedToStop()) {
            g_longChoreAsked = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
}  // namespace

TEST(ParallelRunAfterPause, AForkStopsALongChoreBetweenStepsAndItRunsAgainAfterwards) {
    // A fork waits for the chore that is running; a long one stops at its next step instead
    // of holding the fork for its whole length, and runs again in the parent.
    Parallel::runWaitingChoresNow();
    g_longChoreRuns = 0;
    g_longChoreAsked = false;
    Parallel::runAfterPause(&longChore, std::chrono::milliseconds(0));
    while (g_longChoreRuns == 0) std::this_thread::yield();
    EXPECT_TRUE(TervalonTest::finishesInAChild([] { return !Parallel::choreAskedToStop(); }));
    EXPECT_TRUE(g_longChoreAsked.load());
    EXPECT_FALSE(Parallel::choreAskedToStop());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_longChoreRuns < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(g_longChoreRuns.load(), 2);
}
