#include "platform/core/LargeBuffers.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace Tervalon::LargeBuffers {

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

void keepThreadHeap(size_t bytes) {
#ifdef __GLIBC__
    thread_local size_t held = 0;
    bytes = std::min(bytes, kMaxThreadHeap);
    if (bytes <= held) return;
    // Blocks below glibc's smallest mapping threshold (128 KiB) come from this thread's arena,
    // first from the free holes it already has, then from its top. The last one is kept: it
    // sits at the top, so what is freed below it is not the arena's free top. (A small block
    // would not do: glibc serves those from holes anywhere in the arena.)
    constexpr size_t kBlock = size_t(120) << 10;
    std::vector<void*> blocks;
    blocks.reserve(bytes / kBlock + 1);
    for (size_t total = 0; total < bytes; total += kBlock)
        if (void* block = std::malloc(kBlock)) blocks.push_back(block);
    if (blocks.empty()) return;
    static thread_local std::vector<void*> pins;  // never freed
    pins.push_back(blocks.back());
    blocks.pop_back();
    for (void* block : blocks) std::free(block);
    held = bytes;
#else
    (void)bytes;
#endif
}

namespace {

/// Large blocks given back, kept for the next allocation of the same size: a set-wide call
/// made again and again (a video's frames, a benchmark) then writes into memory whose pages
/// are already there, instead of a fresh mapping the kernel must clear and fault in page by
/// page (blocks this large are mapped and unmapped on every call by malloc). Bounded: a few
/// blocks, and never more than kMaxParked bytes held.
class ParkedBlocks {
public:
    static constexpr size_t kMinSize = size_t(4) << 20;
    static constexpr size_t kMaxParked = size_t(256) << 20;
    static constexpr size_t kMaxBlocks = 2;

    /// A parked block of exactly `bytes`, or null.
    void* take(size_t bytes) {
        if (bytes < kMinSize) return nullptr;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_blocks.size(); ++i)
            if (m_blocks[i].second == bytes) {
                void* data = m_blocks[i].first;
                m_bytes -= bytes;
                m_blocks.erase(m_blocks.begin() + std::ptrdiff_t(i));
                return data;
            }
        return nullptr;
    }

    /// Keeps the block (dropping the oldest kept ones to make room), or frees it.
    void give(void* data, size_t bytes) {
        if (bytes < kMinSize || bytes > kMaxParked) {
            cv::fastFree(data);
            return;
        }
        std::vector<void*> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            while (!m_blocks.empty() && (m_blocks.size() >= kMaxBlocks || m_bytes + bytes > kMaxParked)) {
                dropped.push_back(m_blocks.front().first);
                m_bytes -= m_blocks.front().second;
                m_blocks.erase(m_blocks.begin());
            }
            m_blocks.emplace_back(data, bytes);
            m_bytes += bytes;
        }
        for (void* block : dropped) cv::fastFree(block);
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<void*, size_t>> m_blocks;
    size_t m_bytes = 0;
};

ParkedBlocks& parked() {
    // Never destroyed: matrices may be released while the process exits.
    static auto* const blocks = new ParkedBlocks();
    return *blocks;
}

/// cv::Mat's standard allocator (cv::fastMalloc), with the huge-page advice.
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
            data = static_cast<uchar*>(cv::fastMalloc(total));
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
