#pragma once

#include "platform/core/Properties.h"
#include "platform/data/DataList.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Tervalon {

class Algorithm;

/// Test facility: lets tests script what the next algorithm runs report, record which
/// algorithms ran with which configuration, and capture log messages. Inert until a test
/// calls setActive(true); production code never does.
namespace Testing {

/// One algorithm run seen while the facility was active.
struct RunRecord {
    /// Demangled class name, e.g. "Tervalon::PoissonSurfaceReconstructionAlgorithm".
    std::string algorithm;
    /// Its configuration at compute time.
    Properties configuration;
    /// Number of inputs the algorithm was built on (Algorithm::inputCount()).
    int inputCount = 0;
    /// Whether the run was scripted (true) or ran for real.
    bool scripted = false;
    /// The status the run ended with.
    int status = 0;
    /// The class name without namespaces, e.g. "PoissonSurfaceReconstructionAlgorithm".
    std::string shortName() const;
};

bool isActive();
/// Turns the facility on or off. Turning it off does not clear what was recorded.
void setActive(bool active);
/// Clears the script queue, the records and the captured log, stops capturing and
/// deactivates the facility.
void reset();

/// Queues a scripted run: the next Algorithm::compute() anywhere (while active) does not
/// run; its status becomes `status` and `outputs` (when given) fills its output list.
void scriptNextRun(int status, std::function<void(OwningDataList&)> outputs = {});
/// Number of scripted runs not yet consumed.
int pendingScripts();

/// Every run while active, scripted or real, in order.
const std::vector<RunRecord>& runs();

/// Starts or stops recording the log messages (with their level) that the log delivers
/// while capturing, i.e. those at or above Log::g_globalLevel. Other sinks still receive them.
void captureLog(bool capture);
std::vector<std::pair<int, std::string>> capturedLog();

/// From the next call on, the `count`-th check for a pending stop (Interruption::requested)
/// made on the calling thread answers yes, once, as if Ctrl-C had been pressed just then;
/// other threads' checks and every other check answer as the host's would. 0 disarms it;
/// reset() does too. A test thus stops a long loop at a chosen point, with no timer.
void interruptAtCheck(int count);

/// Runs now, on the calling thread, the give-back of idle memory that the end of the last run
/// scheduled (it otherwise runs once the package has been idle for a moment); whether one was
/// scheduled.
bool giveBackIdleMemoryNow();

/// Makes the next step `step` of a give-back ("schedule": when the last run ends; "give back":
/// when it starts) fail, once, as it would for want of memory (`failure` "bad_alloc") or of a
/// thread ("system_error"). An empty step disarms it; reset() does too.
void failGiveBackAt(const std::string& step, const std::string& failure);

/// From now on `starts` more threads of ours start and every later start fails, as under a
/// limit on the user's processes (RLIMIT_NPROC, which does not bind root); a negative count
/// lifts the limit, and reset() does too.
void failThreadStartsAfter(int starts);

/// Makes the program's malloc count as another than glibc's (a preloaded jemalloc) or, with
/// false, as what it is; reset() undoes it.
void treatMallocAsForeign(bool foreign);

/// Takes the process-wide lock of ours named `name` (ProcessLocks, in words: "depth models",
/// "depth idle networks", "undistortion maps", "optical flow methods", "ml engines", "library
/// log levels", "log sinks", "testing state") on a thread of its own, and returns once that
/// thread holds it; the thread lets it go at releaseHeldLock(), as soon as another thread
/// waits for the lock (glibc tells), or after `patience`, whichever comes first. For a test
/// that forks while another thread holds the lock: a fork that takes the lock goes on at once,
/// one that does not leaves the child the lock held. `whileWaitedFor`, when given, runs on that
/// thread, with the lock held, once another thread waits for it (not after the patience): what
/// a holder may go on to do while a fork waits for it. One lock at a time.
void holdLock(const std::string& name, std::chrono::milliseconds patience,
              std::function<void()> whileWaitedFor = {});
void releaseHeldLock();

/// Called by Algorithm::compute() first. Records the run when active and, when a scripted
/// run is queued, applies it and returns true (the algorithm then does not run).
bool interceptRun(Algorithm& algorithm);
/// Called by Algorithm::compute() after a real run, to complete the run's record.
void recordRealRunStatus(Algorithm& algorithm, int status);

}  // namespace Testing
}  // namespace Tervalon
