#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace Tervalon::Parallel {

/// Runs task(0) ... task(count - 1), the indices spread over the calling thread and up to
/// maxWorkers - 1 long-lived helper threads (all of OpenCV's threads when maxWorkers is 0;
/// never more than OpenCV's thread setting, so cv::setNumThreads(1) makes it serial). Where
/// the system lets fewer helpers start (a limit on the user's processes), the indices run on
/// those that did, and on the calling thread alone where none did.
///
/// This is how a set-wide call spreads its images, like a caller's own thread pool: a task
/// that calls OpenCV may still use OpenCV's parallelism, which cv::parallel_for_ forbids in
/// its nested regions, and the threads outlive the call, so OpenCV's per-thread state is
/// made once. The caller works through the indices too, so a call from a task of another
/// call, or from many Python threads at once, always finishes. The first exception a task
/// throws is thrown again once every index has run.
void forEach(int count, const std::function<void(int)>& task, int maxWorkers = 0);

/// Threads of forEachKeepingMemory.
constexpr int kMemoryKeepers = 2;
/// forEach for work that allocates and frees a large working set on every call (SIFT's
/// pyramid): the tasks run on kMemoryKeepers threads of their own, long-lived, while the
/// caller waits, and each of them keeps `bytes` (at most LargeBuffers::maxThreadHeap()) in
/// its malloc arena (LargeBuffers::keepThreadHeap), so the next call finds that memory
/// there instead of faulting it in again page by page. At most kMemoryKeepers *
/// maxThreadHeap() stay held by the process. The caller's thread runs the tasks itself, one
/// after the other, when OpenCV is set to one thread, when it is one of those threads, and
/// when another call is running on them (so that callers in a pool of their own still run
/// side by side rather than queue), and when none of them could start.
void forEachKeepingMemory(int count, size_t bytes, const std::function<void(int)>& task);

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

/// Runs job on one long-lived thread kept for this, after the jobs handed to it before, and
/// waits for it; an exception it throws is thrown here. For a library with process-wide state
/// whose calls must not overlap: every call runs on that same thread, with its warm memory,
/// so calls from many threads at once cost what the same calls in a row do, and never
/// overlap. A job that calls runInTurn runs the inner job itself. Throws std::system_error
/// when that thread cannot start (it is tried again on the next call).
void runInTurn(const std::function<void()>& job);

/// Runs `chore` once on the calling thread and on each long-lived thread that does work for
/// us: the helpers of forEach, the thread of runInTurn and OpenCV's threads (not the threads
/// that keep their memory), for upkeep of what each thread holds of its own (its malloc
/// arena). Idle threads run it at once and are waited for, a few milliseconds at most; a
/// helper busy with a task runs it when that task ends and is not waited for, so a task may
/// call this too. Under a limit of the address space OpenCV's threads are left out, as
/// this would start them where OpenCV has not yet. An exception the chore throws is dropped.
void onEveryThread(void (*chore)());

/// Runs `chore` once, when `delay` has passed since the last call for that same chore (a call
/// made before then moves its time on): for upkeep that waits until the work pauses, as an
/// allocator gives its free pages back after a decay time. A long-lived thread kept for this
/// waits for the time and hands the chore to the first of forEach's helpers to be free (to
/// the timer's own thread where none was started).
/// A chore still waiting when the process forks runs only in the parent; one whose time comes
/// while the process exits does not run. A fork and the exit wait for the chore that is
/// running (but for a step of runUnwaited), which must therefore stop soon when
/// choreAskedToStop() says so. An exception the chore throws is dropped. Throws
/// std::system_error when the thread cannot be started and std::bad_alloc.
void runAfterPause(void (*chore)(), std::chrono::milliseconds delay);

/// Whether a fork or the exit waits for the chore of runAfterPause that is running: a chore
/// (and the upkeep it hands to onEveryThread) asks between steps of a few milliseconds and,
/// on a yes, returns at once, its work undone. A chore that did so for a fork runs again in
/// the parent, `delay` after it stopped; after the exit's, none runs.
bool choreAskedToStop();

/// Runs `step` of the chore of runAfterPause that is running, where the step cannot stop
/// between slices (glibc's malloc_trim) but takes no lock of ours and uses nothing the exit
/// destroys: a fork or the exit that comes meanwhile goes on without waiting for it, and a
/// fork in progress when it ends holds the chore until the fork is done. Anywhere else it
/// just runs `step`.
void runUnwaited(void (*step)());

/// Hook of the test facility (Testing), none set otherwise: `threadStartFails`, when it
/// answers true, makes the start of a thread of ours fail as under a limit on the user's
/// processes.
struct TestHooks {
    bool (*threadStartFails)() = nullptr;
};
void setTestHooks(const TestHooks& hooks);

/// Runs every chore of runAfterPause that still waits for its time now, on the calling thread,
/// in the order of their times; how many ran. For tests, which do not wait for time to pass.
int runWaitingChoresNow();

/// Makes every chore of runAfterPause that still waits for its time due now: the timer runs
/// them as it would once their time came. For tests.
void makeWaitingChoresDue();

/// How many threads forEach uses at most for `count` tasks.
int workersFor(int count, int maxWorkers = 0);

}  // namespace Tervalon::Parallel
