#include "platform/core/LargeBuffers.h"
#include "platform/core/Parallel.h"
#include "support/ForkedChild.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Tervalon;

namespace {

/// How many pages of [begin, end) are resident; pages no longer mapped count as given back.
size_t residentPages(const char* begin, const char* end) {
    const auto page = uintptr_t(sysconf(_SC_PAGE_SIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
    const size_t pages = (reinterpret_cast<uintptr_t>(end) - first + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    if (mincore(reinterpret_cast<void*>(first), pages * page, resident.data()) != 0) return 0;
    size_t count = 0;
    for (unsigned char r : resident) count += r & 1u;
    return count;
}

/// Frees a mapped block of `bytes`, which makes glibc serve blocks up to that size from its
/// arenas from now on, and keep twice that free at the top of each arena.
void raiseMallocThresholds(size_t bytes) {
    void* volatile block = std::malloc(bytes);  // volatile: the compiler may not drop the pair
    std::memset(block, 1, bytes);
    std::free(block);
}

}  // namespace

// Large blocks given back are kept for the next matrix of the same size: never for a matrix
// still alive, never for another size, and their contents are the new matrix's to write.
TEST(LargeBuffers, KeptBlocksServeOnlyMatricesOfTheirSizeOneAtATime) {
    const cv::Size size(2048, 1024);  // 8 MiB of CV_32F: large enough to be kept
    const uchar* given = nullptr;
    {
        cv::Mat first = LargeBuffers::allocateImage(size, CV_32F);
        first.setTo(1.0f);
        given = first.data;
    }
    cv::Mat again = LargeBuffers::allocateImage(size, CV_32F);
    cv::Mat other = LargeBuffers::allocateImage(size, CV_32F);
    cv::Mat larger = LargeBuffers::allocateImage(cv::Size(2048, 1025), CV_32F);
    EXPECT_EQ(again.data, given);  // the block came back
    EXPECT_NE(other.data, again.data);
    EXPECT_NE(larger.data, again.data);
    again.setTo(2.0f);
    other.setTo(3.0f);
    larger.setTo(4.0f);
    EXPECT_EQ(cv::countNonZero(again != 2.0f), 0);
    EXPECT_EQ(cv::countNonZero(other != 3.0f), 0);
    EXPECT_EQ(cv::countNonZero(larger != 4.0f), 0);

    // Views keep the block: it is kept again only once the last of them is gone.
    const uchar* viewed = again.data;
    cv::Mat view = again.rowRange(10, 20);
    again.release();
    cv::Mat meanwhile = LargeBuffers::allocateImage(size, CV_32F);
    EXPECT_NE(meanwhile.data, viewed);
    EXPECT_EQ(cv::countNonZero(view != 2.0f), 0);
}

#ifdef __GLIBC__
// A thread that keeps its heap allocates and frees a working set of large blocks again and
// again without faulting its pages in each time (glibc would give the freed top of its arena
// back to the kernel): over all rounds, no more pages fault in than the thread keeps (a
// round may still touch a part of it for the first time, as the free blocks settle).
TEST(LargeBuffers, AThreadThatKeepsItsHeapFaultsItsWorkingSetInOnce) {
    constexpr size_t kBlock = size_t(5) << 20, kBlocks = 8, kKept = kBlock * kBlocks + (size_t(8) << 20);
    constexpr int kRounds = 5;
    std::vector<long> faults;
    std::thread([&] {
        LargeBuffers::keepThreadHeap(kKept);
        for (int round = 0; round < kRounds; ++round) {
            rusage before{}, after{};
            getrusage(RUSAGE_THREAD, &before);
            std::vector<void*> blocks;
            for (size_t b = 0; b < kBlocks; ++b) {
                blocks.push_back(std::malloc(kBlock));
                std::memset(blocks.back(), int(b), kBlock);
            }
            for (void* block : blocks) std::free(block);
            getrusage(RUSAGE_THREAD, &after);
            faults.push_back(after.ru_minflt - before.ru_minflt);
        }
    }).join();
    ASSERT_EQ(faults.size(), size_t(kRounds));
    long total = 0;
    for (long f : faults) total += f;
    const long keptPages = long(kKept / 4096), roundPages = long(kBlock * kBlocks / 4096);
    EXPECT_LT(total, keptPages + roundPages / 10) << "first round " << faults[0] << ", last " << faults.back();
}
#endif

#ifdef __GLIBC__
// The free top of a thread's arena, which glibc keeps resident up to its trim threshold and
// malloc_trim leaves alone outside the main arena, goes back to the kernel; what the thread
// still uses is untouched, and the arena serves blocks as before.
TEST(LargeBuffers, AThreadGivesBackTheFreeTopOfItsArena) {
    raiseMallocThresholds(size_t(24) << 20);
    constexpr size_t kBlock = size_t(1) << 20, kBlocks = 16;
    size_t residentBefore = 0, residentAfter = 0, released = 0, pages = 0;
    bool liveIntact = false, reusable = false;
    std::thread([&] {
        auto* live = static_cast<char*>(std::malloc(4096));
        std::memset(live, 0x5a, 4096);
        std::vector<char*> blocks;
        for (size_t b = 0; b < kBlocks; ++b) {
            blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
            std::memset(blocks.back(), int(b + 1), kBlock);
        }
        const char* begin = *std::min_element(blocks.begin(), blocks.end());
        const char* end = *std::max_element(blocks.begin(), blocks.end()) + kBlock;
        pages = size_t(end - begin) / 4096;
        for (char* block : blocks) std::free(block);
        residentBefore = residentPages(begin, end);
        released = LargeBuffers::releaseArenaTop();
        residentAfter = residentPages(begin, end);
        liveIntact = std::all_of(live, live + 4096, [](char c) { return c == 0x5a; });
        std::free(live);
        auto* again = static_cast<char*>(std::malloc(kBlock * kBlocks));
        std::memset(again, 7, kBlock * kBlocks);
        reusable = again[0] == 7 && again[kBlock * kBlocks - 1] == 7;
        std::free(again);
    }).join();
    EXPECT_GT(residentBefore, pages * 9 / 10) << "the freed blocks should have stayed in the arena";
    EXPECT_LT(residentAfter, pages / 20);
    EXPECT_GE(released, kBlock * kBlocks * 9 / 10);
    EXPECT_TRUE(liveIntact);
    EXPECT_TRUE(reusable);
}
#endif

#ifdef __GLIBC__
// What the helpers' arenas hold free goes back once the runs pause, not when a run ends: a loop
// of calls reuses it. Nothing goes back while another run is going on; the end of the last run
// schedules the give-back, which the timer would run after kIdleDelay and the test runs now.
TEST(LargeBuffers, WhatTheHelpersFreedGoesBackOnceTheRunsPause) {
    raiseMallocThresholds(size_t(24) << 20);
    LargeBuffers::runStarted();  // nothing is given back while the helpers free their blocks
    Parallel::runWaitingChoresNow();  // what earlier runs scheduled
    constexpr size_t kBlock = size_t(1) << 20, kBlocks = 8;
    std::mutex mutex;
    std::vector<std::pair<const char*, const char*>> freed;
    Parallel::forEach(64, [&](int) {
        std::vector<char*> blocks;
        for (size_t b = 0; b < kBlocks; ++b) {
            blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
            std::memset(blocks.back(), 1, kBlock);
        }
        const char* begin = *std::min_element(blocks.begin(), blocks.end());
        const char* end = *std::max_element(blocks.begin(), blocks.end()) + kBlock;
        for (char* block : blocks) std::free(block);
        std::lock_guard<std::mutex> lock(mutex);
        freed.emplace_back(begin, end);
    });
    const auto resident = [&] {
        size_t pages = 0;
        for (const auto& [begin, end] : freed) pages += residentPages(begin, end);
        return pages;
    };
    const size_t before = resident();
    const uint64_t done = LargeBuffers::giveBackCounts().done;
    LargeBuffers::runStarted();
    LargeBuffers::runEnded();  // another run is still going on: nothing is scheduled
    const int scheduledWhileAnotherRuns = Parallel::runWaitingChoresNow();
    const size_t whileAnotherRuns = resident();
    LargeBuffers::runEnded();  // the last one ends: the give-back waits for the pause
    const size_t atTheEnd = resident();
    const int scheduledAtTheEnd = Parallel::runWaitingChoresNow();
    const size_t after = resident();
    EXPECT_GT(before, freed.size() * kBlocks * kBlock / 4096 / 2);
    EXPECT_EQ(scheduledWhileAnotherRuns, 0);
    EXPECT_GT(whileAnotherRuns, before * 9 / 10);
    EXPECT_GT(atTheEnd, before * 9 / 10);
    EXPECT_EQ(scheduledAtTheEnd, 1);
    EXPECT_EQ(LargeBuffers::giveBackCounts().done, done + 1);
    EXPECT_LT(after, before / 10);
}
#endif

// The budget of kept memory gives back the entries used least recently, of any keeper, to
// make room; an entry used again moves to the back; one larger than the whole budget is not
// kept and makes nothing go; an entry kept again under its number replaces what it held.
TEST(LargeBuffers, KeptMemoryGivesBackTheLeastRecentlyUsedFirst) {
    LargeBuffers::KeptMemory kept(100);
    std::vector<int> released;
    const auto keep = [&](uint64_t entry, size_t bytes) {
        return kept.keep(entry, bytes, [&released, entry] { released.push_back(int(entry)); });
    };
    struct Step {
        uint64_t entry;
        size_t bytes;
        bool use;  // use the entry instead of keeping it
        bool kept;
        std::vector<int> released;
        size_t total;
    };
    const std::vector<Step> steps = {
        {1, 40, false, true, {}, 40},
        {2, 30, false, true, {}, 70},
        {3, 30, false, true, {}, 100},
        {1, 0, true, true, {}, 100},       // 1 is now the most recent: 2 is the oldest
        {4, 50, false, true, {2, 3}, 90},  // 2 and 3 make room
        {5, 101, false, false, {}, 90},    // too large: kept nothing, gave back nothing
        {4, 10, false, true, {}, 50},      // kept again: 10 bytes instead of 50
        {2, 0, true, false, {}, 50},       // given back already
        {6, 60, false, true, {1}, 70},
    };
    for (const Step& step : steps) {
        released.clear();
        const bool result = step.use ? kept.use(step.entry) : keep(step.entry, step.bytes);
        EXPECT_EQ(result, step.kept) << "entry " << step.entry;
        EXPECT_EQ(released, step.released) << "entry " << step.entry;
        EXPECT_EQ(kept.bytes(), step.total) << "entry " << step.entry;
    }
    released.clear();
    kept.forget(6);  // taken back by its keeper: nothing is released
    EXPECT_EQ(kept.bytes(), size_t(10));
    EXPECT_TRUE(released.empty());

    // A spare entry (a freed buffer) gives back only other spare entries, and is not kept
    // when they do not make room; an entry that is not spare gives back any, oldest first.
    EXPECT_TRUE(kept.keep(7, 40, [&released] { released.push_back(7); }, true));
    EXPECT_TRUE(kept.keep(8, 40, [&released] { released.push_back(8); }, true));
    EXPECT_TRUE(kept.keep(9, 50, [&released] { released.push_back(9); }, true));  // gives back 7
    EXPECT_EQ(released, std::vector<int>{7});
    EXPECT_FALSE(kept.keep(10, 95, [&released] { released.push_back(10); }, true));  // 4 stays: no room
    EXPECT_EQ(released, std::vector<int>{7});
    EXPECT_EQ(kept.bytes(), size_t(100));
    EXPECT_TRUE(kept.keep(11, 60, [&released] { released.push_back(11); }));  // the oldest of any kind
    EXPECT_EQ(released, (std::vector<int>{7, 4, 8, 9}));
    EXPECT_EQ(kept.bytes(), size_t(60));
}

TEST(LargeBuffers, AChildForkedWhileAnotherThreadAllocatesImagesAllocatesItsOwn) {
    // Large images park their blocks and count them in the budget, each under a lock that a
    // fork from another thread must not leave held in the child: a loading thread beside a
    // pool of forked workers. Three sizes, as two blocks stay parked: every image parks, takes
    // or drops one. The loop holds the locks a small part of its time; a thread that holds
    // the budget's at the very moment of the fork shows the fault every time.
    const std::vector<cv::Size> sizes{{4096, 1024}, {4096, 2048}, {4096, 1536}};
    auto allocate = [&] {
        for (const cv::Size& size : sizes)
            if (LargeBuffers::allocateImage(size, CV_8UC1).empty()) return false;
        return true;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread loader([&] {
        while (!stop) {
            allocate();
            ++rounds;
        }
    });
    while (rounds == 0) std::this_thread::yield();
    int finished = 0;
    constexpr int kChildren = 24;
    for (int c = 0; c < kChildren; ++c) finished += TervalonTest::finishesInAChild(allocate);
    stop = true;
    loader.join();
    EXPECT_EQ(finished, kChildren);

    std::atomic<bool> holding{false};
    std::thread holder([&] {
        LargeBuffers::keptMemory().holdForFork();
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        LargeBuffers::keptMemory().releaseAfterFork();
    });
    while (!holding) std::this_thread::yield();
    EXPECT_TRUE(TervalonTest::finishesInAChild(allocate));
    holder.join();
}

#ifdef __GLIBC__
namespace {

/// 1 while the give-back's trim is held by the test, 2 once it is let go.
std::atomic<int> g_trimHeld{0};
std::atomic<bool> g_forkDone{false};

/// Holds the trim until the test's fork is done; 20 s at most, so that a fork that waits for
/// the trim ends the hold (and fails the test) instead of hanging.
void holdTheTrim(const char* step) {
    if (std::strcmp(step, "trim") != 0) return;
    g_trimHeld = 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_forkDone && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_trimHeld = 2;
}

}  // namespace

// The give-back ends with glibc's trim of every arena, which cannot stop between slices and
// takes a tenth of a second and more where other threads left free memory in their arenas.
// It holds no lock of ours: a fork that comes meanwhile goes on, and its child allocates and
// runs parallel work as any other.
TEST(LargeBuffers, AForkDuringTheGiveBacksTrimGoesOnWithoutWaitingForIt) {
    Parallel::runWaitingChoresNow();
    g_trimHeld = 0;
    g_forkDone = false;
    LargeBuffers::setTestHooks({nullptr, &holdTheTrim});
    LargeBuffers::runStarted();
    LargeBuffers::runEnded();
    Parallel::makeWaitingChoresDue();  // as if the pause had passed
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_trimHeld == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool reached = g_trimHeld == 1;
    pid_t child = -1;
    if (reached)
        child = TervalonTest::forkChild([] {
            std::atomic<int> runs{0};
            Parallel::forEach(16, [&](int) {
                std::vector<char> block(size_t(1) << 20, 1);
                runs += block.back();
            });
            return runs == 16 && !LargeBuffers::allocateImage(cv::Size(2048, 2048), CV_8UC1).empty();
        });
    const bool duringTheTrim = g_trimHeld == 1;
    g_forkDone = true;
    while (g_trimHeld == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    LargeBuffers::setTestHooks({});
    ASSERT_TRUE(reached) << "the give-back never reached its trim";
    EXPECT_TRUE(duringTheTrim) << "the fork waited for the trim";
    EXPECT_TRUE(TervalonTest::finishedInChild(child));
}
#endif
