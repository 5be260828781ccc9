#pragma once

#include <functional>

namespace Tervalon::Parallel {

/// Runs task(0) ... task(count - 1), the indices spread over the calling thread and up to
/// maxWorkers - 1 long-lived helper threads (all of OpenCV's threads when maxWorkers is 0;
/// never more than OpenCV's thread setting, so cv::setNumThreads(1) makes it serial).
///
/// This is how a set-wide call spreads its images, like a caller's own thread pool: a task
/// that calls OpenCV may still use OpenCV's parallelism, which cv::parallel_for_ forbids in
/// its nested regions, and the threads outlive the call, so OpenCV's per-thread state is
/// made once. The caller works through the indices too, so a call from a task of another
/// call, or from many Python threads at once, always finishes. The first exception a task
/// throws is thrown again once every index has run.
void forEach(int count, const std::function<void(int)>& task, int maxWorkers = 0);

/// forEach, where the calling thread also runs between() before each index it takes and,
/// once none is left, each time a task ends, until every index has run: for work that must
/// stay on the calling thread (handing finished results to Python) while the helpers go on.
/// An exception from between() stops further calls of it and is thrown again once every
/// index has run (after the first exception of a task, if any).
void forEachWithCaller(int count, const std::function<void(int)>& task, int maxWorkers,
                       const std::function<void()>& between);

/// Runs body(begin, end) over [0, count) cut into blocks, through forEach: for row passes
/// inside a task of a set-wide call, where cv::parallel_for_ would run serially while another
/// task holds OpenCV's parallel region, and our idle helpers can still take blocks.
void forBlocks(int count, const std::function<void(int, int)>& body);

/// How many threads forEach uses at most for `count` tasks.
int workersFor(int count, int maxWorkers = 0);

}  // namespace Tervalon::Parallel
