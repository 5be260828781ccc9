#pragma once

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <vector>

namespace Tervalon::LargeBuffers {

/// Asks the kernel to back the 2 MiB blocks inside a buffer of at least 4 MiB with huge
/// pages, before anything is written to it (NumPy does the same for its large arrays). A
/// large result is written once, right after it is allocated: with 4 KiB pages the writes
/// stop at a page fault every 4 KiB, which costs as much as the work itself on a virtual
/// machine. Harmless where huge pages are off or the memory was used before.
void adviseHugePages(void* data, size_t bytes);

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

/// Makes the calling thread's malloc arena hold at least `bytes` (at most kMaxThreadHeap) of
/// free memory that it does not give back to the kernel, for work that allocates and frees
/// that much on every call. glibc returns the free top of an arena to the kernel whenever it
/// exceeds its trim threshold, so a working set of many large blocks (a SIFT pyramid) is
/// faulted in page by page again on the next call: here the arena is grown by that much
/// once, with a small block kept allocated above it, and what is freed below stays free
/// memory of the arena, which later allocations of this thread reuse. Only for our own
/// long-lived threads (Parallel::forEachKeepingMemory), never for a caller's thread, whose
/// arena it would change for everything else the caller does. Grows what the thread holds
/// up to `bytes`; does nothing outside glibc.
void keepThreadHeap(size_t bytes);
constexpr size_t kMaxThreadHeap = size_t(128) << 20;

}  // namespace Tervalon::LargeBuffers
