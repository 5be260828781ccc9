#pragma once

#include <opencv2/core/mat.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Tervalon::LargeBuffers {

/// Asks the kernel to back the 2 MiB blocks inside a buffer of at least 4 MiB with huge
/// pages, before anything is written to it (NumPy does the same for its large arrays). A
/// large result is written once, right after it is allocated: with 4 KiB pages the writes
/// stop at a page fault every 4 KiB, which costs as much as the work itself on a virtual
/// machine. Harmless where huge pages are off or the memory was used before.
void adviseHugePages(void* data, size_t bytes);

/// The process's limit of its address space in bytes (RLIMIT_AS); 0 when it has none.
double addressSpaceLimit();

/// The machine's physical memory in bytes (0 where it cannot be asked): what a copy asked of
/// us may not exceed before it is refused instead of attempted.
double physicalMemoryBytes();

template <class T, class Allocator>
void adviseHugePages(std::vector<T, Allocator>& values) {
    adviseHugePages(values.data(), values.size() * sizeof(T));
}

/// OpenCV's standard allocation with that advice, for the images a run returns: set it as
/// the `allocator` of an empty cv::Mat before create(). It lives as long as the process.
cv::MatAllocator* imageAllocator();

/// A matrix of the size and type allocated by imageAllocator().
cv::Mat allocateImage(cv::Size size, int type);

/// `count` images of one size and type that share one such allocation, each a view of its
/// own rows, as a NumPy stack holds them: the outputs of a set-wide call on images alike.
/// One large buffer gets huge pages where `count` separate images each fault in page by page.
std::vector<cv::Mat> allocateImages(int count, cv::Size size, int type);

/// Memory kept between calls on purpose (freed output buffers, undistortion maps, the heaps
/// of the threads that keep memory, idle depth networks) under one budget for the process:
/// what a program finds taken once it has deleted our results. Each keeper registers what
/// it keeps as an entry with the way to give it back; an entry that would exceed the budget
/// makes room by giving back the entries used least recently, of any keeper.
class KeptMemory {
public:
    explicit KeptMemory(size_t budget) : m_budget(budget) {}

    /// A number for an entry not yet kept, for a keeper that must know it before keep().
    uint64_t newEntry();
    /// Keeps `bytes` under `entry`, the most recently used, after giving back the entries
    /// used least recently until it fits (their release() runs on the calling thread, once
    /// the budget's lock is dropped: the caller must not hold a lock that release() takes).
    /// False, with nothing given back, when `bytes` alone exceed the budget: the keeper
    /// must not keep them. A `spare` entry (memory that is only cheaper to reuse than to
    /// map anew: freed buffers) gives back only other spare entries, and is not kept when
    /// those do not make room, so that a large buffer never drives out maps and heaps that
    /// cost work to make again.
    bool keep(uint64_t entry, size_t bytes, std::function<void()> release, bool spare = false);
    /// Marks the entry as used now; false when it is no longer kept.
    bool use(uint64_t entry);
    /// Drops the entry without its release(): its keeper took the memory back itself.
    void forget(uint64_t entry);
    /// The bytes kept now.
    size_t bytes() const;
    size_t budget() const { return m_budget; }
    /// Takes the budget's lock before a fork (holdLocksForFork), and releases it after.
    void holdForFork();
    void releaseAfterFork();

private:
    struct Entry {
        uint64_t id;
        size_t bytes;
        std::function<void()> release;
        bool spare;
    };
    /// Removes the entry from the list, the index and the counts; the next entry of the list.
    /// With the lock held.
    std::list<Entry>::iterator eraseLocked(std::list<Entry>::iterator entry);

    const size_t m_budget;
    mutable std::mutex m_mutex;
    std::list<Entry> m_entries;  // the most recently used last
    std::unordered_map<uint64_t, std::list<Entry>::iterator> m_byId;
    size_t m_bytes = 0;
    size_t m_spareBytes = 0;
    uint64_t m_next = 1;
};

/// The budget of all memory the process keeps between calls on purpose; under a limit of the
/// address space at most a thirty-second of it, so that the program's own large arrays still
/// find their room.
constexpr size_t kKeptBudget = size_t(128) << 20;
KeptMemory& keptMemory();

/// Makes the calling thread's malloc arena hold at least `bytes` (at most maxThreadHeap()) of
/// free memory that it does not give back to the kernel, for work that allocates and frees
/// that much on every call. glibc returns the free top of an arena to the kernel whenever it
/// exceeds its trim threshold, so a working set of many large blocks (a SIFT pyramid) is
/// faulted in page by page again on the next call: here the arena is grown by that much
/// once, with a small block kept allocated above it, and what is freed below stays free
/// memory of the arena, which later allocations of this thread reuse. Only for our own
/// long-lived threads (Parallel::forEachKeepingMemory), never for a caller's thread, whose
/// arena it would change for everything else the caller does. Grows what the thread holds
/// up to `bytes`, counted in keptMemory(), until the package is idle (runEnded); does nothing
/// where malloc is not glibc's.
void keepThreadHeap(size_t bytes);
/// Two threads keep memory (Parallel::kMemoryKeepers): each may hold half the budget.
size_t maxThreadHeap();

/// Gives back to the kernel the pages of the calling thread's malloc arena that are free but
/// resident above its last block in use (malloc_trim does that for the main arena only); the
/// bytes given back. Harmless on any thread and where nothing is free; 0 where malloc is not
/// glibc's.
size_t releaseArenaTop();

/// Whether the program's malloc is glibc's own, asked once: a preloaded jemalloc or tcmalloc
/// manages its free memory itself, and the walks of glibc's arenas, the trim and the thread
/// heaps would only cost system calls.
bool mallocIsGlibcs();

/// The start of an outermost run, whose end calls runEnded(): while any run is going on,
/// nothing is given back.
void runStarted() noexcept;

/// The end of an outermost run. Once no other run is going on and the package has been idle
/// for kIdleDelay since, the free memory of every malloc arena goes back to the kernel, on the
/// timer thread of Parallel::runAfterPause: malloc_trim, and releaseArenaTop on each of our
/// threads and OpenCV's (glibc keeps up to 64 MiB free at the top of each thread's arena), and
/// the thread heaps with it. A loop of calls thus reuses its memory, which an idle program
/// does not keep, whatever the calls' length. Nothing escapes: where the give-back cannot be
/// scheduled (no memory, no thread), it is skipped.
void runEnded() noexcept;

/// The pause after the last run's end before the give-back: far longer than what a program
/// does between the calls of a loop, short beside a user's wait.
constexpr std::chrono::milliseconds kIdleDelay{1000};

/// What the give-backs did since the process started: done, skipped after a failure, and the
/// walks of a thread's arena (releaseArenaTop).
struct GiveBackCounts {
    uint64_t done = 0;
    uint64_t skipped = 0;
    uint64_t walks = 0;
};
GiveBackCounts giveBackCounts();

/// The fork handlers' share (Parallel's pthread_atfork): the locks of the parked blocks, the
/// budget and the thread heaps, taken before the fork and released in parent and child, so
/// that a child forked while another thread allocates finds them free.
void holdLocksForFork();
void releaseLocksAfterFork();

/// Hooks of the test facility (Testing), none set otherwise: `mallocIsForeign`, when it answers
/// true, makes malloc count as another than glibc's; `atGiveBackStep` is called at each step of a give-back that can
/// fail for want of memory or of a thread ("schedule" when the last run ends, "give back" when
/// it starts), and may throw what such a failure throws; and with "trim" before the trim of
/// every arena, which a fork or the exit does not wait for.
struct TestHooks {
    bool (*mallocIsForeign)() = nullptr;
    void (*atGiveBackStep)(const char* step) = nullptr;
};
void setTestHooks(const TestHooks& hooks);

}  // namespace Tervalon::LargeBuffers
