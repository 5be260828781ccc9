#include "platform/core/Parallel.h"

#include "platform/core/Interruption.h"
#include "platform/core/LargeBuffers.h"
#include "platform/core/Log.h"
#include "platform/core/ProcessLocks.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

namespace Tervalon::Parallel {

namespace {

/// The tasks on helper threads hear of a Ctrl-C only through the caller, as only its thread
/// may ask the host: it asks once its own share of the tasks is done (so every call asks at
/// least once, however the tasks were shared out), and every kStopPoll while it waits.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

/// One call's indices. Helpers that arrive after the last index was taken leave at once,
/// so a job may outlive its call (held by the queue) but never runs its task late.
struct Job {
    const std::function<void(int)>* task = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr error;
    /// Whether the caller waits for every task's end, not only the last one's.
    bool wakeOnEach = false;
    /// Made on the caller's thread, under the stop of the call it works for.
    Interruption::SharedStop stop;
    /// Where the tasks' warnings about the caller's input go: the caller's collector.
    Log::InputWarnings* const inputWarnings = Log::InputWarnings::current();

    /// Runs index i, if it is one.
    bool runOne(int i) {
        if (i >= count) return false;
        try {
            (*task)(i);
        } catch (const Interrupted&) {
            // The other tasks' checks find the stop too, instead of running to their end;
            // rethrow() throws Interrupted for it.
            stop.raise();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) error = std::current_exception();
        }
        if (++done == count || wakeOnEach) {
            std::lock_guard<std::mutex> lock(mutex);
            finished.notify_all();
        }
        return true;
    }

    /// Runs indices until none is left.
    void work() {
        const Interruption::SharedStopScope scope(stop);
        const Log::InputWarnings::Scope warnings(inputWarnings);
        while (runOne(next++)) {
        }
    }

    /// Waits on `finished` (with `lock` held on `mutex`) until `ready`, asking the host for a
    /// Ctrl-C every kStopPoll meanwhile: a yes raises the stop, which the tasks' checks find.
    template <class Ready>
    void waitAskingForStop(std::unique_lock<std::mutex>& lock, Ready ready) {
        while (!finished.wait_for(lock, kStopPoll, ready)) {
            lock.unlock();
            Interruption::requested();
            lock.lock();
        }
    }

    /// Throws what ended the call: Interrupted when a stop was found (a failure beside it
    /// would leave the host's Ctrl-C unheard), else the first exception of a task.
    void rethrow() const {
        if (stop.raised()) throw Interrupted();
        if (error) std::rethrow_exception(error);
    }
};

/// Runs a chore of onEveryThread or runAfterPause: upkeep that fails is skipped, and must not
/// end the thread that runs it, nor the process.
void runChoreSafely(void (*chore)()) {
    try {
        chore();
    } catch (...) {
    }
}

/// True on the threads of the pool that keeps memory (forEachKeepingMemory).
thread_local bool t_keeper = false;
/// True on the thread of runInTurn.
thread_local bool t_inTurn = false;
/// True on the thread that runs the timer's due chore (runDueChore).
thread_local bool t_dueChore = false;

/// Test facility's hook: whether the next thread start fails.
std::atomic<bool (*)()> g_threadStartFails{nullptr};

/// Starts a detached thread running run(argument), with a stack of `stack` bytes (0: the
/// default); the error of pthread_create, or 0. A limit on the user's processes (RLIMIT_NPROC)
/// makes it fail with EAGAIN at any point of a pool's start.
int startThread(void* (*run)(void*), void* argument, size_t stack = 0) {
    if (auto fails = g_threadStartFails.load(); fails && fails()) return EAGAIN;
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0) return error;
    if (stack) pthread_attr_setstacksize(&attributes, stack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, run, argument);
    pthread_attr_destroy(&attributes);
    return error;
}

class Pool {
public:
    /// Starts up to `helpers` threads, as many as the system lets it: a pool that got fewer
    /// runs on those (the caller taking part), so a limit on threads never ends or stalls a
    /// call. `keeper`: the threads are those of forEachKeepingMemory.
    explicit Pool(int helpers, bool keeper = false, bool inTurn = false) : m_keeper(keeper), m_inTurn(inTurn) {
        // Helpers live as long as the process, detached: joining them at exit would wait on
        // threads the runtime may already have stopped. So the pool is never destroyed once
        // one has started.
        while (m_helpers < helpers && startThread(&Pool::helperMain, this) == 0) ++m_helpers;
    }

    int helpers() const { return m_helpers; }

    /// Offers the job to `helpers` helper threads.
    void post(const std::shared_ptr<Job>& job, int helpers) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int h = 0; h < helpers; ++h) m_queue.push_back(job);
        }
        if (helpers == 1)
            m_wake.notify_one();
        else
            m_wake.notify_all();
    }

    /// Has every helper run `chore` once, the idle ones at once and the busy ones when their
    /// task ends; waits for the idle ones, `patience` at most.
    void runChore(void (*chore)(), std::chrono::milliseconds patience) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_chore = chore;
        ++m_choreRound;
        m_choresDone = 0;
        const int idle = m_idle;
        m_wake.notify_all();
        m_choresFinished.wait_for(lock, patience, [&] { return m_choresDone >= idle; });
    }

    /// Has one helper run `chore`, the first to be free, and waits until it has; false, with
    /// nothing run, when the pool has no helper. For one caller at a time.
    bool runOnOne(void (*chore)()) {
        if (m_helpers == 0) return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_solo = chore;
        m_soloDone = false;
        m_wake.notify_all();
        m_soloFinished.wait(lock, [this] { return m_soloDone; });
        return true;
    }

private:
    static void* helperMain(void* pool) {
        auto* self = static_cast<Pool*>(pool);
        t_keeper = self->m_keeper;
        t_inTurn = self->m_inTurn;
        self->serve();
        return nullptr;
    }

    void serve() {
        uint64_t choreRound = 0;
        for (;;) {
            std::shared_ptr<Job> job;
            void (*chore)() = nullptr;
            void (*solo)() = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                ++m_idle;
                m_wake.wait(lock, [&] { return !m_queue.empty() || choreRound != m_choreRound || m_solo; });
                --m_idle;
                if (choreRound != m_choreRound) {
                    choreRound = m_choreRound;
                    chore = m_chore;
                } else if (m_solo) {
                    solo = m_solo;
                    m_solo = nullptr;
                } else {
                    job = std::move(m_queue.front());
                    m_queue.pop_front();
                }
            }
            if (job) {
                job->work();
                continue;
            }
            if (solo) {
                runChoreSafely(solo);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_soloDone = true;
                m_soloFinished.notify_all();
                continue;
            }
            runChoreSafely(chore);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (choreRound == m_choreRound) ++m_choresDone;
            m_choresFinished.notify_all();
        }
    }

    const bool m_keeper;
    const bool m_inTurn;
    int m_helpers = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_queue;
    void (*m_chore)() = nullptr;
    uint64_t m_choreRound = 0;
    int m_idle = 0;
    int m_choresDone = 0;
    std::condition_variable m_choresFinished;
    void (*m_solo)() = nullptr;
    bool m_soloDone = false;
    std::condition_variable m_soloFinished;
};

/// The threads we run at most: one per core, and under a limit of the address space fewer,
/// as each thread reserves its stack and, once it allocates, a malloc arena of 64 MiB of
/// address space that it keeps: all of them together take at most a sixteenth of the limit,
/// so that the program's own large arrays still find their room.
int hardwareThreads() {
    int threads = std::max(1, int(std::thread::hardware_concurrency()));
    if (const double limit = LargeBuffers::addressSpaceLimit(); limit > 0) {
        constexpr double kThreadReservation = double(72 << 20);
        threads = std::min(threads, std::max(1, int(limit / 16.0 / kThreadReservation)));
    }
    return threads;
}

void runDueChore(void (*chore)());

/// Asks from a fork in progress or the exit that the running chore of runAfterPause stop
/// (choreAskedToStop), and whether one saw it.
std::atomic<int> g_forksAsking{0};
std::atomic<bool> g_exitAsking{false};
std::atomic<bool> g_choreStoppedEarly{false};

/// The thread of runAfterPause and the chores waiting for their time.
class PauseTimer {
public:
    PauseTimer() {
        // A small stack: under a limit of the address space every reservation counts, and the
        // chores need little (the thread lives as long as the process, detached).
        constexpr size_t kStack = size_t(1) << 20;
        const int error = startThread(
            [](void* timer) -> void* {
                static_cast<PauseTimer*>(timer)->serve();
                return nullptr;
            },
            this, kStack);
        if (error != 0) throw std::system_error(error, std::generic_category(), "the timer thread could not start");
    }

    void schedule(void (*chore)(), std::chrono::milliseconds delay) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            scheduleLocked(chore, delay);
        }
        m_wake.notify_one();
    }

    /// The waiting chores, the one due first first; none waits any more.
    std::vector<void (*)()> takeAll() {
        std::vector<Waiting> taken;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped) return {};
            taken.swap(m_waiting);
        }
        std::sort(taken.begin(), taken.end(), [](const Waiting& a, const Waiting& b) { return a.due < b.due; });
        std::vector<void (*)()> chores;
        for (const Waiting& waiting : taken) chores.push_back(waiting.chore);
        return chores;
    }

    /// Before a fork (with the chores asked to stop): waits for the chore that is running and
    /// lets none start until releaseAfterFork(), so that no lock a chore takes (the budget's,
    /// a pool's, OpenCV's) is held, in the child, by a thread the child does not have. A chore
    /// in a step of runUnwaited holds none, and is not waited for: it waits for the fork's end
    /// before it goes on.
    void holdForFork() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_choreEnded.wait(lock, [this] { return waitable(); });
        lock.release();
    }
    /// In the parent after the fork; the child forgets the timer instead.
    void releaseAfterFork() {
        m_mutex.unlock();
        m_wake.notify_one();
    }

    /// No chore runs from now on; waits for one that is running (asked to stop), `patience`
    /// at most, unless it is in a step of runUnwaited.
    void stop(std::chrono::milliseconds patience) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_waiting.clear();
        m_choreEnded.wait_for(lock, patience, [this] { return waitable(); });
    }

    /// The running chore enters (true) or leaves a step of runUnwaited; leaving waits while a
    /// fork holds the timer.
    void setUnwaited(bool unwaited) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unwaited = unwaited;
        if (unwaited) m_choreEnded.notify_all();
    }

    /// Makes every waiting chore due now (makeWaitingChoresDue).
    void makeDue() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (Waiting& waiting : m_waiting) waiting.due = std::chrono::steady_clock::now();
        }
        m_wake.notify_one();
    }

private:
    struct Waiting {
        void (*chore)();
        std::chrono::steady_clock::time_point due;
        std::chrono::milliseconds delay;
    };

    /// Whether a fork or the exit may go on: no chore runs, or it runs a step of runUnwaited.
    bool waitable() const { return !m_running || m_unwaited; }

    void scheduleLocked(void (*chore)(), std::chrono::milliseconds delay) {
        const auto due = std::chrono::steady_clock::now() + delay;
        auto found = std::find_if(m_waiting.begin(), m_waiting.end(),
                                  [chore](const Waiting& waiting) { return waiting.chore == chore; });
        if (found != m_waiting.end())
            *found = {chore, due, delay};
        else
            m_waiting.push_back({chore, due, delay});
    }

    void serve() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_stopped || m_waiting.empty()) {
                m_wake.wait(lock);
                continue;
            }
            const auto next = std::min_element(m_waiting.begin(), m_waiting.end(),
                                               [](const Waiting& a, const Waiting& b) { return a.due < b.due; });
            if (std::chrono::steady_clock::now() < next->due) {
                m_wake.wait_until(lock, next->due);
                continue;
            }
            const Waiting due = *next;
            m_waiting.erase(next);
            m_running = true;
            g_choreStoppedEarly = false;
            lock.unlock();
            runDueChore(due.chore);
            lock.lock();
            m_running = false;
            m_unwaited = false;
            // Stopped for a fork, it still has its work to do, in the parent, after its pause:
            // a call made since has moved the time on already.
            if (g_choreStoppedEarly.exchange(false) && !m_stopped &&
                std::none_of(m_waiting.begin(), m_waiting.end(),
                             [&](const Waiting& waiting) { return waiting.chore == due.chore; }))
                scheduleLocked(due.chore, due.delay);
            m_choreEnded.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_choreEnded;
    std::vector<Waiting> m_waiting;
    bool m_running = false;
    bool m_unwaited = false;
    bool m_stopped = false;
};

std::atomic<Pool*> g_pool{nullptr};
std::atomic<Pool*> g_keepers{nullptr};
std::atomic<Pool*> g_inTurn{nullptr};
/// Whether a call is running on g_keepers.
std::atomic<bool> g_keepersTaken{false};
std::atomic<PauseTimer*> g_timer{nullptr};
/// The timer the fork in progress holds.
PauseTimer* g_heldForFork = nullptr;
/// Held while a pool or the timer starts; the fork takes it, so that no child inherits it
/// held by a thread the child does not have.
std::mutex g_poolMutex;

/// The fork handlers, in this order: a chore that is running stops at its next step and is
/// waited for, then the locks of ours are taken (the chore takes some of them), so that the
/// child finds each of them free and every structure they guard whole.
void prepareFork() {
    // OpenCV makes its parallel state (TBB's) on its first call, under a guard that a fork
    // from another thread in the middle would leave taken in the child for good: made now, or
    // waited for.
    cv::getNumThreads();
    ++g_forksAsking;
    // Before the timer's: a thread holding one of these may schedule a chore meanwhile, and the
    // chore takes none of them.
    ProcessLocks::holdForFork();
    g_heldForFork = g_timer.load();
    if (g_heldForFork) g_heldForFork->holdForFork();
    g_poolMutex.lock();
    LargeBuffers::holdLocksForFork();
}

void resumeInParent() {
    LargeBuffers::releaseLocksAfterFork();
    g_poolMutex.unlock();
    if (g_heldForFork) g_heldForFork->releaseAfterFork();
    g_heldForFork = nullptr;
    ProcessLocks::releaseAfterFork();
    --g_forksAsking;
}

void startInChild() {
    LargeBuffers::releaseLocksAfterFork();
    g_poolMutex.unlock();
    ProcessLocks::releaseAfterFork();
    // A forked child has none of the helper threads, and the pool's lock may have been held
    // by one of them: the child starts a pool of its own when it needs one (the old one is
    // left, not destroyed, as its lock cannot be trusted). So it does with the timer, whose
    // waiting chores were the parent's.
    g_pool.store(nullptr);
    g_keepers.store(nullptr);
    g_keepersTaken.store(false);
    g_inTurn.store(nullptr);
    g_timer.store(nullptr);
    g_heldForFork = nullptr;
    g_forksAsking = 0;
    g_choreStoppedEarly = false;
}

/// The chore of runAfterPause whose time has come, handed to a helper under the pool's lock
/// (runOnOne), and its run there, marked so that runUnwaited finds the timer's chore.
void (*g_dueChore)() = nullptr;

void runDueChoreHere() {
    t_dueChore = true;
    runChoreSafely(g_dueChore);
    t_dueChore = false;
}

/// Runs a chore of runAfterPause whose time has come on a helper of ours, the first to be free:
/// the timer's thread never allocates, so glibc gives it no malloc arena of its own (64 MiB of
/// address space, which counts under a limit). Where no helper was started, on the timer's.
void runDueChore(void (*chore)()) {
    g_dueChore = chore;
    for (std::atomic<Pool*>* slot : {&g_pool, &g_inTurn})
        if (Pool* threads = slot->load(std::memory_order_acquire); threads && threads->runOnOne(&runDueChoreHere))
            return;
    runDueChoreHere();
}

/// Registered as the library loads: registered on first use instead, under g_poolMutex, a
/// fork from another thread just before would leave that lock held in the child.
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(&prepareFork, &resumeInParent, &startInChild);

void stopTimerAtExit() {
    // A chore would run among the static objects the exit destroys (OpenCV's among them); one
    // that is running stops at its next step.
    constexpr auto kPatience = std::chrono::milliseconds(5000);
    g_exitAsking = true;
    if (PauseTimer* timer = g_timer.load()) timer->stop(kPatience);
}

PauseTimer& startedTimer() {
    PauseTimer* existing = g_timer.load(std::memory_order_acquire);
    if (existing) return *existing;
    std::lock_guard<std::mutex> lock(g_poolMutex);
    existing = g_timer.load();
    if (!existing) {
        static bool exitHandled = false;
        if (!exitHandled) {
            // OpenCV's parallel state is made first, so that the exit destroys it only after
            // the handler has stopped the timer (handlers and destructors run in reverse order).
            cv::getNumThreads();
            std::atexit(&stopTimerAtExit);
            exitHandled = true;
        }
        existing = new PauseTimer();
        g_timer.store(existing, std::memory_order_release);
    }
    return *existing;
}

/// The pool in `slot`, started with up to `helpers` threads when first needed; null when
/// none of them could start (a limit on threads), and then tried again on the next call.
Pool* startedPool(std::atomic<Pool*>& slot, int helpers, bool keeper, bool inTurn = false) {
    Pool* existing = slot.load(std::memory_order_acquire);
    if (existing) return existing;
    std::lock_guard<std::mutex> lock(g_poolMutex);
    existing = slot.load();
    if (!existing) {
        auto started = std::make_unique<Pool>(helpers, keeper, inTurn);
        if (helpers > 0 && started->helpers() == 0) return nullptr;  // no thread refers to it
        existing = started.release();
        slot.store(existing, std::memory_order_release);
    }
    return existing;
}

Pool* pool() { return startedPool(g_pool, hardwareThreads() - 1, false); }

/// Runs the job on `helpers` threads of `threads` and waits for it; the caller takes part
/// when `join`.
void runJob(Pool& threads, int count, const std::function<void(int)>& task, int helpers, bool join) {
    auto job = std::make_shared<Job>();
    job->task = &task;
    job->count = count;
    threads.post(job, std::min(helpers, threads.helpers()));
    const Interruption::SharedStopScope scope(job->stop);
    if (join) job->work();
    Interruption::requested();  // raises the job's stop when the host answers yes
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        job->waitAskingForStop(lock, [&] { return job->done.load() == count; });
    }
    job->rethrow();
}

}  // namespace

int workersFor(int count, int maxWorkers) {
    int workers = std::min(hardwareThreads(), std::max(1, cv::getNumThreads()));
    if (maxWorkers > 0) workers = std::min(workers, maxWorkers);
    return std::max(1, std::min(workers, count));
}

void forEach(int count, const std::function<void(int)>& task, int maxWorkers) {
    if (count <= 0) return;
    const int workers = workersFor(count, maxWorkers);
    Pool* helpers = workers > 1 ? pool() : nullptr;
    if (!helpers) {
        for (int i = 0; i < count; ++i) task(i);
        return;
    }
    runJob(*helpers, count, task, workers - 1, true);
}

void forEachKeepingMemory(int count, size_t bytes, const std::function<void(int)>& task) {
    if (count <= 0) return;
    // A task of this kind that asks for more, and a caller that wants no threads
    // (cv::setNumThreads(1)), run on the calling thread, whose memory is not ours to keep; so
    // does a caller that finds the threads taken by another call (callers in a pool of their
    // own), which would otherwise queue behind it rather than run side by side.
    // So does every call where none of those threads could start.
    if (t_keeper || workersFor(kMemoryKeepers) == 1 || g_keepersTaken.exchange(true)) {
        forEach(count, task, 1);
        return;
    }
    struct Release {
        ~Release() { g_keepersTaken = false; }
    } release;
    Pool* keepers = startedPool(g_keepers, kMemoryKeepers, true);
    if (!keepers) {
        forEach(count, task, 1);
        return;
    }
    const std::function<void(int)> keeping = [&](int i) {
        LargeBuffers::keepThreadHeap(bytes);
        task(i);
    };
    runJob(*keepers, count, keeping, std::min(count, kMemoryKeepers), false);
}

void forEachWithCaller(int count, const std::function<void(int)>& task, int maxWorkers,
                       const std::function<void()>& between) {
    if (count <= 0) return;
    std::exception_ptr betweenError;
    auto callBetween = [&] {
        if (betweenError) return;
        try {
            between();
        } catch (...) {
            betweenError = std::current_exception();
        }
    };
    auto job = std::make_shared<Job>();
    job->task = &task;
    job->count = count;
    job->wakeOnEach = true;
    // With one worker the caller alone runs the indices, the same loop without helpers.
    if (const int workers = workersFor(count, maxWorkers); workers > 1)
        if (Pool* helpers = pool()) helpers->post(job, std::min(workers - 1, helpers->helpers()));
    const Interruption::SharedStopScope scope(job->stop);
    do callBetween();
    while (job->runOne(job->next++));
    Interruption::requested();  // raises the job's stop when the host answers yes
    for (int seen = -1;;) {
        {
            std::unique_lock<std::mutex> lock(job->mutex);
            job->waitAskingForStop(lock, [&] { return job->done.load() != seen; });
            seen = job->done.load();
        }
        callBetween();
        if (seen == count) break;
    }
    job->rethrow();
    if (betweenError) std::rethrow_exception(betweenError);
}

void forBlocks(int count, const std::function<void(int, int)>& body) {
    if (count <= 0) return;
    // A few blocks per thread, so that threads that join late still find work.
    const int blocks = std::min(count, 4 * hardwareThreads());
    forEach(blocks, [&](int b) {
        const int begin = int(int64_t(count) * b / blocks), end = int(int64_t(count) * (b + 1) / blocks);
        if (begin < end) body(begin, end);
    });
}

void onEveryThread(void (*chore)()) {
    // Long enough for idle threads to wake on a machine whose cores are all busy (with 20 ms,
    // OpenCV's threads that came late kept their free memory under a loaded test run); the
    // upkeep runs after a pause, on a helper (runAfterPause), so no caller waits for it.
    constexpr auto kPatience = std::chrono::milliseconds(250);
    static std::atomic<uint64_t> openCvRounds{0};
    thread_local uint64_t t_openCvRound = 0;
    for (std::atomic<Pool*>* slot : {&g_pool, &g_inTurn})
        if (Pool* threads = slot->load(std::memory_order_acquire)) threads->runChore(chore, kPatience);
    // OpenCV starts its threads on its first parallel loop: under a limit of the address space,
    // threads it never needed must not be started for this (each reserves ~72 MiB of it).
    if (LargeBuffers::addressSpaceLimit() > 0) {
        runChoreSafely(chore);
        return;
    }
    // OpenCV's threads take a stripe each when every stripe waits until all have started;
    // the calling thread takes one too. Where OpenCV runs the loop on the calling thread alone
    // (nested in its parallel region, or beside another caller's loop) it hands over the
    // whole range at once, and nobody waits.
    const uint64_t round = ++openCvRounds;
    const int threads = std::max(1, cv::getNumThreads());
    const auto until = std::chrono::steady_clock::now() + kPatience;
    std::atomic<int> arrived{0};
    cv::parallel_for_(
        cv::Range(0, threads),
        [&](const cv::Range& range) {
            if (t_openCvRound != round) {
                t_openCvRound = round;
                runChoreSafely(chore);
            }
            if (range.size() != 1) return;
            ++arrived;
            while (arrived.load() < threads && std::chrono::steady_clock::now() < until && !choreAskedToStop())
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        },
        threads);
}

void runInTurn(const std::function<void()>& job) {
    if (t_inTurn) {
        job();
        return;
    }
    Pool* turns = startedPool(g_inTurn, 1, false, true);
    // Run here, the job could overlap another caller's: the run fails instead, as for want
    // of memory.
    if (!turns) throw std::system_error(EAGAIN, std::generic_category(), "the thread for calls in turn could not start");
    const std::function<void(int)> task = [&job](int) { job(); };
    runJob(*turns, 1, task, 1, false);
}

void runAfterPause(void (*chore)(), std::chrono::milliseconds delay) { startedTimer().schedule(chore, delay); }

bool choreAskedToStop() {
    if (g_forksAsking.load() == 0 && !g_exitAsking.load()) return false;
    g_choreStoppedEarly = true;
    return true;
}

void setTestHooks(const TestHooks& hooks) { g_threadStartFails = hooks.threadStartFails; }

void runUnwaited(void (*step)()) {
    PauseTimer* timer = t_dueChore ? g_timer.load(std::memory_order_acquire) : nullptr;
    if (!timer) {
        step();
        return;
    }
    timer->setUnwaited(true);
    struct Leave {
        PauseTimer* timer;
        ~Leave() { timer->setUnwaited(false); }
    } leave{timer};
    step();
}

void makeWaitingChoresDue() {
    if (PauseTimer* timer = g_timer.load(std::memory_order_acquire)) timer->makeDue();
}

int runWaitingChoresNow() {
    PauseTimer* timer = g_timer.load(std::memory_order_acquire);
    if (!timer) return 0;
    const std::vector<void (*)()> chores = timer->takeAll();
    for (void (*chore)() : chores) runChoreSafely(chore);
    return int(chores.size());
}

}  // namespace Tervalon::Parallel
