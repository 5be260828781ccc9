#include "platform/core/LargeBuffers.h"

#include "platform/core/Parallel.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Tervalon::LargeBuffers {

double addressSpaceLimit() {
    rlimit limit{};
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? double(limit.rlim_cur) : 0.0;
}

double physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && pageSize > 0 ? double(pages) * double(pageSize) : 0.0;
}

void adviseHugePages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    if (!data || bytes < 2 * kHuge) return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (start + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

uint64_t KeptMemory::newEntry() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_next++;
}

bool KeptMemory::keep(uint64_t entry, size_t bytes, std::function<void()> release, bool spare) {
    if (bytes > m_budget) return false;
    std::vector<std::function<void()>> released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (auto found = m_byId.find(entry); found != m_byId.end()) eraseLocked(found->second);
        if (spare && m_bytes - m_spareBytes + bytes > m_budget) return false;
        for (auto it = m_entries.begin(); m_bytes + bytes > m_budget && it != m_entries.end();) {
            if (spare && !it->spare) {
                ++it;
                continue;
            }
            released.push_back(std::move(it->release));
            it = eraseLocked(it);
        }
        m_entries.push_back({entry, bytes, std::move(release), spare});
        m_byId[entry] = std::prev(m_entries.end());
        m_bytes += bytes;
        if (spare) m_spareBytes += bytes;
    }
    for (auto& giveBack : released)
        if (giveBack) giveBack();
    return true;
}

bool KeptMemory::use(uint64_t entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_byId.find(entry);
    if (found == m_byId.end()) return false;
    m_entries.splice(m_entries.end(), m_entries, found->second);
    return true;
}

void KeptMemory::forget(uint64_t entry) {
    std::function<void()> dropped;  // destroyed once the lock is dropped
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_byId.find(entry);
    if (found == m_byId.end()) return;
    dropped = std::move(found->second->release);
    eraseLocked(found->second);
}

std::list<KeptMemory::Entry>::iterator KeptMemory::eraseLocked(std::list<Entry>::iterator entry) {
    m_bytes -= entry->bytes;
    if (entry->spare) m_spareBytes -= entry->bytes;
    m_byId.erase(entry->id);
    return m_entries.erase(entry);
}

size_t KeptMemory::bytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

void KeptMemory::holdForFork() { m_mutex.lock(); }

void KeptMemory::releaseAfterFork() { m_mutex.unlock(); }

KeptMemory& keptMemory() {
    // Never destroyed: keepers give memory back while the process exits.
    static auto* const kept = new KeptMemory([] {
        const double limit = addressSpaceLimit();
        return limit > 0 ? std::min(kKeptBudget, size_t(limit / 32)) : kKeptBudget;
    }());
    return *kept;
}

size_t maxThreadHeap() { return keptMemory().budget() / 2; }

namespace {

/// Counts the times every arena's free memory went back to the kernel: a thread heap kept
/// before the last time holds nothing any more.
std::atomic<uint64_t> g_trims{0};
/// Outermost runs going on now.
std::atomic<int> g_runsGoing{0};
/// The budget's entries of the thread heaps (under g_heapsMutex), forgotten when a trim empties
/// them.
std::mutex g_heapsMutex;
std::vector<uint64_t>& heapEntries() {
    // Never destroyed: the give-back may still run while the process exits (its trim is not
    // waited for).
    static auto* const entries = new std::vector<uint64_t>();
    return *entries;
}
/// What giveBackCounts() tells.
std::atomic<uint64_t> g_giveBacksDone{0};
std::atomic<uint64_t> g_giveBacksSkipped{0};
std::atomic<uint64_t> g_walks{0};
/// The test facility's hooks.
std::atomic<bool (*)()> g_mallocIsForeign{nullptr};
std::atomic<void (*)(const char*)> g_atGiveBackStep{nullptr};

void giveBackStep(const char* step) {
    if (auto hook = g_atGiveBackStep.load()) hook(step);
}

}  // namespace

bool mallocIsGlibcs() {
#ifdef __GLIBC__
    if (auto foreign = g_mallocIsForeign.load(); foreign && foreign()) return false;
    // Whether a block from the malloc that the program's calls reach shows in glibc's own
    // count of what its arenas and maps hand out. (The address of the program's malloc cannot
    // tell: in an executable built without PIE, as Debian's python3 is, it is that of the
    // executable's own stub for every malloc.) Other threads freeing meanwhile could hide the
    // block from the count: a few tries.
    static const bool glibcs = [] {
        using Statistics = struct mallinfo2 (*)();
        void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        if (!libc) return false;
        const auto statistics = reinterpret_cast<Statistics>(dlsym(libc, "mallinfo2"));
        dlclose(libc);  // libc stays: it was loaded before
        if (!statistics) return false;
        constexpr size_t kProbe = size_t(1) << 20;
        const auto handedOut = [statistics] {
            const struct mallinfo2 now = statistics();
            return now.uordblks + now.hblkhd;
        };
        for (int attempt = 0; attempt < 3; ++attempt) {
            const size_t before = handedOut();
            void* volatile block = std::malloc(kProbe);  // volatile: the pair may not be dropped
            const size_t after = handedOut();
            std::free(block);
            if (block && after >= before + kProbe) return true;
        }
        return false;
    }();
    return glibcs;
#else
    return false;
#endif
}

void setTestHooks(const TestHooks& hooks) {
    g_mallocIsForeign = hooks.mallocIsForeign;
    g_atGiveBackStep = hooks.atGiveBackStep;
}

GiveBackCounts giveBackCounts() { return {g_giveBacksDone.load(), g_giveBacksSkipped.load(), g_walks.load()}; }

void keepThreadHeap(size_t bytes) {
#ifdef __GLIBC__
    if (!mallocIsGlibcs()) return;
    struct Held {
        size_t bytes = 0;
        uint64_t trims = 0;
        uint64_t entry = 0;
        std::vector<void*> pins;  // never freed while held
    };
    thread_local Held held;
    bytes = std::min(bytes, maxThreadHeap());
    const uint64_t trims = g_trims.load();
    if (held.trims != trims) held.bytes = 0;  // the arena's free memory went back since
    if (held.entry && held.bytes && !keptMemory().use(held.entry)) held.bytes = 0;
    if (bytes <= held.bytes) return;
    if (!held.entry) {
        held.entry = keptMemory().newEntry();
        std::lock_guard<std::mutex> lock(g_heapsMutex);
        heapEntries().push_back(held.entry);
    }
    // Blocks below glibc's smallest mapping threshold (128 KiB) come from this thread's arena,
    // first from the free holes it already has, then from its top. The last one is kept: it
    // sits at the top, so what is freed below it is not the arena's free top. (A small block
    // would not do: glibc serves those from holes anywhere in the arena.) Pins of an earlier
    // hold are freed first, so that a new top is found rather than another pin added below.
    for (void* pin : held.pins) std::free(pin);
    held.pins.clear();
    constexpr size_t kBlock = size_t(120) << 10;
    std::vector<void*> blocks;
    blocks.reserve(bytes / kBlock + 1);
    for (size_t total = 0; total < bytes; total += kBlock)
        if (void* block = std::malloc(kBlock)) blocks.push_back(block);
    if (blocks.empty()) return;
    held.pins.push_back(blocks.back());
    blocks.pop_back();
    for (void* block : blocks) std::free(block);
    // Given back by the budget, the memory stays free in the arena until the package is idle,
    // when the give-back trims it.
    if (!keptMemory().keep(held.entry, bytes, {})) return;
    held.bytes = bytes;
    held.trims = trims;
#else
    (void)bytes;
#endif
}

namespace {

/// The writable mappings of the process, sorted, and where the main arena's heap lies: the
/// memory an arena already has, which it can hand out without growing.
struct WritableMemory {
    std::vector<std::pair<uintptr_t, uintptr_t>> mappings;
    std::pair<uintptr_t, uintptr_t> mainHeap{0, 0};

    WritableMemory() {
        std::FILE* maps = std::fopen("/proc/self/maps", "re");
        if (!maps) return;
        char line[512];
        while (std::fgets(line, sizeof line, maps)) {
            unsigned long begin = 0, end = 0;
            char permissions[5] = {};
            if (std::sscanf(line, "%lx-%lx %4s", &begin, &end, permissions) != 3 || permissions[1] != 'w') continue;
            mappings.emplace_back(begin, end);
            if (std::strstr(line, "[heap]")) mainHeap = {begin, end};
        }
        std::fclose(maps);
        std::sort(mappings.begin(), mappings.end());
    }

    bool holds(uintptr_t begin, uintptr_t end) const {
        auto after = std::upper_bound(mappings.begin(), mappings.end(), std::make_pair(begin, ~uintptr_t(0)));
        return after != mappings.begin() && std::prev(after)->second >= end;
    }
};

/// The arena walk of releaseArenaTop, bounded by `writable` as it was read before.
size_t releaseArenaTop(const WritableMemory& writable) {
#ifdef __GLIBC__
    if (!mallocIsGlibcs()) return 0;
    ++g_walks;
    // The arena's free memory is taken in blocks below glibc's smallest mapping threshold
    // (128 KiB), so that each comes from the arena: from its holes first, then from its top,
    // until a block needs memory the arena did not have writable before (glibc grows a
    // thread's heap by making more of its reservation writable). The pages inside each block
    // are given back while it is ours, which is safe whoever shares the arena; the page of
    // each block's header stays. The main arena is left to malloc_trim, which gives back its
    // top (and the holes of every arena). A fork or the exit, which waits for the give-back,
    // stops the walk between two blocks.
    constexpr size_t kBlock = size_t(120) << 10;
    constexpr size_t kMost = size_t(128) << 20;  // two thread heaps, at glibc's 64 MiB each
    const auto page = uintptr_t(sysconf(_SC_PAGE_SIZE));
    std::vector<void*> blocks;
    blocks.reserve(kMost / kBlock + 1);
    std::vector<unsigned char> resident(kBlock / page + 1);
    size_t released = 0;
    for (size_t taken = 0; taken < kMost && !Parallel::choreAskedToStop(); taken += kBlock) {
        void* block = std::malloc(kBlock);
        if (!block) break;
        blocks.push_back(block);
        const auto start = reinterpret_cast<uintptr_t>(block);
        if ((start >= writable.mainHeap.first && start < writable.mainHeap.second) ||
            !writable.holds(start, start + kBlock))
            break;
        const uintptr_t begin = (start + page - 1) & ~(page - 1), end = (start + kBlock) & ~(page - 1);
        size_t pages = 0;
        if (mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) == 0)
            for (size_t i = 0; i < (end - begin) / page; ++i) pages += resident[i] & 1u;
        if (pages && madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0)
            released += pages * page;
    }
    // Freed from the top down, each merges with the free memory above it at once.
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) std::free(*block);
    return released;
#else
    (void)writable;
    return 0;
#endif
}

/// What was writable when the last run ended, read once for every thread's walk. Under a lock
/// of ours that the fork holds, not libstdc++'s atomic shared_ptr (whose hidden lock a helper
/// still walking late could leave taken in a child). Never destroyed: a helper may still walk
/// while the process exits.
struct LastWritable {
    std::mutex mutex;
    std::shared_ptr<const WritableMemory> memory;

    std::shared_ptr<const WritableMemory> get() {
        const std::lock_guard<std::mutex> lock(mutex);
        return memory;
    }
    void set(std::shared_ptr<const WritableMemory> now) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            memory.swap(now);
        }
        // The old one goes here, outside the lock.
    }
};

LastWritable& lastWritable() {
    static auto* const writable = new LastWritable();
    return *writable;
}

}  // namespace

size_t releaseArenaTop() { return releaseArenaTop(WritableMemory()); }

void runStarted() noexcept { ++g_runsGoing; }

namespace {

/// The give-back of runEnded, on the timer thread once the package is idle.
void giveBackIdleMemory() {
#ifdef __GLIBC__
    try {
        // A run started since: its end schedules the give-back again.
        if (g_runsGoing.load() > 0) return;
        giveBackStep("give back");
        // malloc_trim gives back the free holes of every arena but the free top of the main
        // arena only: each thread gives back its own first (the pages of the block headers it
        // leaves in the holes go back with the holes).
        lastWritable().set(std::make_shared<WritableMemory>());
        Parallel::onEveryThread([] {
            // A run that started meanwhile reuses what its threads freed.
            if (g_runsGoing.load() > 0 || Parallel::choreAskedToStop()) return;
            if (const auto writable = lastWritable().get()) releaseArenaTop(*writable);
        });
        // Stopped for a fork, the give-back runs again after the pause; the walks went back to
        // the arenas' tops, and malloc_trim would redo them.
        if (g_runsGoing.load() > 0 || Parallel::choreAskedToStop()) return;
        // malloc_trim cannot stop midway: where other threads (a caller's pool, OpenMP's) left
        // free memory in their arenas it takes a tenth of a second and more. It holds no lock
        // of ours, only each arena's own in turn, which glibc's fork handler waits for.
        Parallel::runUnwaited([] {
            giveBackStep("trim");
            malloc_trim(0);
        });
        ++g_trims;
        std::vector<uint64_t> entries;
        {
            std::lock_guard<std::mutex> lock(g_heapsMutex);
            entries = heapEntries();
        }
        for (uint64_t entry : entries) keptMemory().forget(entry);
        ++g_giveBacksDone;
    } catch (...) {
        // Upkeep that fails (no memory for the list of mappings, no thread of OpenCV's) is
        // skipped: what stays is given back after the next run, or reused by it.
        ++g_giveBacksSkipped;
    }
#endif
}

}  // namespace

void runEnded() noexcept {
    // Runs still going on other threads are reusing what their threads freed, and would fault
    // it in again: the last run to end schedules the give-back. A loop of calls, each ending
    // soon before the next starts, moves its time on and keeps its memory, as a pool of cv2
    // calls keeps the free memory of its threads' arenas; once the calls pause, the memory
    // goes back, whether they were long or short. The give-back waits on the timer thread,
    // so no run's caller pays for it.
    if (--g_runsGoing > 0) return;
    try {
        if (!mallocIsGlibcs()) return;
        giveBackStep("schedule");
        Parallel::runAfterPause(&giveBackIdleMemory, kIdleDelay);
    } catch (...) {
        // The end of a run must not end the process (no thread could be started, no memory):
        // the memory stays until the next run's end schedules the give-back.
        ++g_giveBacksSkipped;
    }
}

namespace {

constexpr size_t kLargeBlock = size_t(4) << 20;

/// A large block straight from the kernel, given back to it whole when freed: through
/// malloc it could land in an arena (glibc raises its mapping threshold to the largest block
/// freed, up to 32 MiB) and stay there, free but resident, once the program deleted it.
void* mapBlock(size_t bytes) {
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) cv::error(cv::Error::StsNoMem, fmt::format("Failed to allocate {} bytes", bytes),
                                      "LargeBuffers::mapBlock", __FILE__, __LINE__);
    return data;
}

void freeBlock(void* data, size_t bytes) {
    if (bytes >= kLargeBlock)
        munmap(data, bytes);
    else
        cv::fastFree(data);
}

/// Large blocks given back, kept for the next allocation of the same size: a set-wide call
/// made again and again (a video's frames, a benchmark) then writes into memory whose pages
/// are already there, instead of a fresh mapping the kernel must clear and fault in page by
/// page (blocks this large are mapped and unmapped on every call by malloc). Bounded: a few
/// blocks, each counted in keptMemory(), which gives back the least recently parked first.
class ParkedBlocks {
public:
    static constexpr size_t kMinSize = kLargeBlock;
    static constexpr size_t kMaxBlocks = 2;

    /// A parked block of exactly `bytes`, or null.
    void* take(size_t bytes) {
        if (bytes < kMinSize) return nullptr;
        const Block found = remove([bytes](const Block& block) { return block.bytes == bytes; });
        if (found.data) keptMemory().forget(found.entry);
        return found.data;
    }

    /// Keeps the block (dropping the oldest kept ones to make room), or frees it.
    void give(void* data, size_t bytes) {
        if (bytes < kMinSize || bytes > keptMemory().budget()) {
            freeBlock(data, bytes);
            return;
        }
        const uint64_t entry = keptMemory().newEntry();
        Block oldest{};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_blocks.size() >= kMaxBlocks) {
                oldest = m_blocks.front();
                m_blocks.erase(m_blocks.begin());
            }
            m_blocks.push_back({data, bytes, entry});
        }
        if (oldest.data) {
            keptMemory().forget(oldest.entry);
            freeBlock(oldest.data, oldest.bytes);
        }
        // Parked before it is counted, so that the budget finds it to give back at any time.
        if (!keptMemory().keep(entry, bytes, [this, entry] { drop(entry); }, true)) drop(entry);
    }

    /// The lock, taken before a fork and released after it (holdLocksForFork).
    void holdForFork() { m_mutex.lock(); }
    void releaseAfterFork() { m_mutex.unlock(); }

private:
    struct Block {
        void* data = nullptr;
        size_t bytes = 0;
        uint64_t entry = 0;
    };

    /// Frees the block of that entry, if it is still parked.
    void drop(uint64_t entry) {
        const Block dropped = remove([entry](const Block& block) { return block.entry == entry; });
        if (dropped.data) freeBlock(dropped.data, dropped.bytes);
    }

    /// Takes the oldest parked block that `matches` off the list; an empty Block when none does.
    template <class Match>
    Block remove(Match matches) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = std::find_if(m_blocks.begin(), m_blocks.end(), matches);
        if (found == m_blocks.end()) return {};
        const Block block = *found;
        m_blocks.erase(found);
        return block;
    }

    std::mutex m_mutex;
    std::vector<Block> m_blocks;  // the oldest first
};

ParkedBlocks& parked() {
    // Never destroyed: matrices may be released while the process exits.
    static auto* const blocks = new ParkedBlocks();
    return *blocks;
}

/// cv::Mat's standard allocator (cv::fastMalloc; large blocks mapped of their own), with the
/// huge-page advice.
class HugePageAllocator : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
        size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; i--) {
            if (step) {
                if (data0 && step[i] != cv::Mat::AUTO_STEP) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= size_t(sizes[i]);
        }
        uchar* data = static_cast<uchar*>(data0);
        if (!data) data = static_cast<uchar*>(parked().take(total));
        if (!data) {
            data = static_cast<uchar*>(total >= kLargeBlock ? mapBlock(total) : cv::fastMalloc(total));
            adviseHugePages(data, total);
        }
        auto* u = new cv::UMatData(this);
        u->data = u->origdata = data;
        u->size = total;
        if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override {
        if (!u) return;
        CV_Assert(u->urefcount == 0);
        CV_Assert(u->refcount == 0);
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            parked().give(u->origdata, u->size);
            u->origdata = nullptr;
        }
        delete u;
    }
};

}  // namespace

void holdLocksForFork() {
    // What this file makes on first use is made now, or its making by another thread is waited
    // for: a fork in the middle would leave the child a guard that stays taken for good.
    mallocIsGlibcs();
    imageAllocator();
    lastWritable();
    heapEntries();
    // None of these locks is taken while another is held.
    parked().holdForFork();
    keptMemory().holdForFork();
    g_heapsMutex.lock();
    lastWritable().mutex.lock();
}

void releaseLocksAfterFork() {
    lastWritable().mutex.unlock();
    g_heapsMutex.unlock();
    keptMemory().releaseAfterFork();
    parked().releaseAfterFork();
}

cv::MatAllocator* imageAllocator() {
    // Never destroyed: matrices it allocated may outlive every static object.
    static cv::MatAllocator* const allocator = new HugePageAllocator();
    return allocator;
}

cv::Mat allocateImage(cv::Size size, int type) {
    cv::Mat image;
    image.allocator = imageAllocator();
    image.create(size, type);
    return image;
}

std::vector<cv::Mat> allocateImages(int count, cv::Size size, int type) {
    std::vector<cv::Mat> images(size_t(std::max(count, 0)));
    if (images.empty()) return images;
    const cv::Mat all = allocateImage(cv::Size(size.width, size.height * count), type);
    for (int i = 0; i < count; ++i) images[size_t(i)] = all.rowRange(i * size.height, (i + 1) * size.height);
    return images;
}

}  // namespace Tervalon::LargeBuffers
