#include "platform/testing/Testing.h"

#include "platform/core/Interruption.h"
#include "platform/core/LargeBuffers.h"
#include "platform/core/Log.h"
#include "platform/core/Parallel.h"
#include "platform/core/ProcessLocks.h"
#include "platform/data/Algorithm.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace Tervalon::Testing {

namespace {

struct ScriptedRun {
    int status;
    std::function<void(OwningDataList&)> outputs;
};

/// Under the lock of TestingState, but for `active`.
struct State {
    std::atomic<bool> active{false};
    std::deque<ScriptedRun> scripts;
    std::vector<RunRecord> runs;
    int logSink = 0;
    std::vector<std::pair<int, std::string>> log;
    // The algorithm whose real run was recorded last, so its status can be filled in.
    const Algorithm* pendingRealRun = nullptr;
};

State& state() {
    // Never destroyed: algorithms may run while static objects of other libraries are torn down.
    static State* s = new State();
    return *s;
}

std::unique_lock<std::mutex> lockState() {
    return std::unique_lock<std::mutex>(ProcessLocks::get(ProcessLocks::TestingState));
}

// The scripted stop: the host's check it stands in front of, the thread it counts on and the
// checks left until it answers yes (0: none scripted).
Interruption::Check g_hostCheck = nullptr;
bool g_scriptedCheckInstalled = false;
std::thread::id g_countedThread;
std::atomic<int> g_checksUntilStop{0};

bool scriptedCheck() {
    if (std::this_thread::get_id() == g_countedThread && g_checksUntilStop.load() > 0 &&
        g_checksUntilStop.fetch_sub(1) == 1)
        return true;
    return g_hostCheck && g_hostCheck();
}

// The scripted failure of a give-back step, without a lock, as the step runs in the chore that
// a fork waits for: the step's number (giveBackStepNumber), plus kForWantOfMemory where it
// throws std::bad_alloc; 0 for none. And the malloc counted as foreign.
constexpr int kForWantOfMemory = 4;
std::atomic<int> g_failingStep{0};
std::atomic<bool> g_foreignMalloc{false};

int giveBackStepNumber(const std::string& step) { return step == "schedule" ? 1 : step == "give back" ? 2 : 0; }

void atGiveBackStep(const char* step) {
    int failing = g_failingStep.load();
    if (failing == 0 || (failing & ~kForWantOfMemory) != giveBackStepNumber(step) ||
        !g_failingStep.compare_exchange_strong(failing, 0))
        return;
    if (failing & kForWantOfMemory) throw std::bad_alloc();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no thread could be started");
}

bool mallocIsForeign() { return g_foreignMalloc.load(); }

// Thread starts left before every start fails; negative: no limit.
std::atomic<int> g_threadStartsLeft{-1};

bool threadStartFails() {
    for (int left = g_threadStartsLeft.load(); left >= 0;)
        if (left == 0 || g_threadStartsLeft.compare_exchange_weak(left, left - 1)) return left == 0;
    return false;
}

/// Whether a thread other than its holder waits for the lock: glibc marks a lock that is
/// wanted while taken with 2.
bool waitedFor(std::mutex& lock) {
#ifdef __GLIBC__
    return reinterpret_cast<volatile int&>(lock.native_handle()->__data.__lock) > 1;
#else
    (void)lock;
    return false;
#endif
}

/// The lock that holdLock() holds, and the thread that holds it.
struct HeldLock {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::thread holder;
};
std::unique_ptr<HeldLock> g_held;

}  // namespace

void holdLock(const std::string& name, std::chrono::milliseconds patience, std::function<void()> whileWaitedFor) {
    static const char* const kNames[ProcessLocks::kLockCount] = {
        "depth models", "depth idle networks", "undistortion maps", "optical flow methods",
        "ml engines",   "library log levels",  "log sinks",         "testing state"};
    const auto found = std::find(std::begin(kNames), std::end(kNames), name);
    if (found == std::end(kNames)) throw std::invalid_argument("no lock is named '" + name + "'");
    releaseHeldLock();
    std::mutex& lock = ProcessLocks::get(ProcessLocks::Lock(found - std::begin(kNames)));
    auto held = std::make_unique<HeldLock>();
    std::promise<void> holding;
    held->holder = std::thread([&lock, &holding, patience, whileWaitedFor = std::move(whileWaitedFor),
                                state = held.get()] {
        std::unique_lock<std::mutex> wait(state->mutex);
        const std::lock_guard<std::mutex> taken(lock);
        holding.set_value();
        // A fork that takes the lock waits for it here: let go then, so that the fork goes on;
        // a fork that does not take it leaves it held in the child.
        const auto until = std::chrono::steady_clock::now() + patience;
        while (!state->release && !waitedFor(lock) && std::chrono::steady_clock::now() < until)
            state->released.wait_for(wait, std::chrono::milliseconds(1));
        if (whileWaitedFor && waitedFor(lock)) whileWaitedFor();
    });
    holding.get_future().wait();
    g_held = std::move(held);
}

void releaseHeldLock() {
    if (!g_held) return;
    {
        const std::lock_guard<std::mutex> lock(g_held->mutex);
        g_held->release = true;
    }
    g_held->released.notify_all();
    g_held->holder.join();
    g_held.reset();
}

std::string RunRecord::shortName() const {
    const size_t templateStart = algorithm.find('<');
    const size_t lastColon = algorithm.rfind("::", templateStart);
    return lastColon == std::string::npos ? algorithm : algorithm.substr(lastColon + 2);
}

bool isActive() { return state().active.load(); }

void setActive(bool active) { state().active = active; }

void reset() {
    captureLog(false);
    State& s = state();
    const auto lock = lockState();
    s.active = false;
    s.scripts.clear();
    s.runs.clear();
    s.log.clear();
    s.pendingRealRun = nullptr;
    interruptAtCheck(0);
    failGiveBackAt("", "");
    treatMallocAsForeign(false);
    failThreadStartsAfter(-1);
}

bool giveBackIdleMemoryNow() { return Parallel::runWaitingChoresNow() > 0; }

void failGiveBackAt(const std::string& step, const std::string& failure) {
    if (!step.empty() && step != "schedule" && step != "give back")
        throw std::invalid_argument("no give-back step is named '" + step + "'");
    if (!step.empty() && failure != "bad_alloc" && failure != "system_error")
        throw std::invalid_argument("a give-back cannot fail with '" + failure + "'");
    g_failingStep = step.empty() ? 0 : giveBackStepNumber(step) + (failure == "bad_alloc" ? kForWantOfMemory : 0);
    LargeBuffers::setTestHooks({&mallocIsForeign, &atGiveBackStep});
}

void treatMallocAsForeign(bool foreign) {
    g_foreignMalloc = foreign;
    LargeBuffers::setTestHooks({&mallocIsForeign, &atGiveBackStep});
}

void failThreadStartsAfter(int starts) {
    g_threadStartsLeft = std::max(starts, -1);
    Parallel::setTestHooks({&threadStartFails});
}

void interruptAtCheck(int count) {
    g_checksUntilStop = 0;
    if (count <= 0) {
        if (g_scriptedCheckInstalled) Interruption::setCheck(g_hostCheck);
        g_scriptedCheckInstalled = false;
        return;
    }
    if (!g_scriptedCheckInstalled) {
        g_hostCheck = Interruption::currentCheck();
        Interruption::setCheck(&scriptedCheck);
        g_scriptedCheckInstalled = true;
    }
    g_countedThread = std::this_thread::get_id();
    g_checksUntilStop = count;
}

void scriptNextRun(int status, std::function<void(OwningDataList&)> outputs) {
    State& s = state();
    const auto lock = lockState();
    s.scripts.push_back({status, std::move(outputs)});
}

int pendingScripts() {
    State& s = state();
    const auto lock = lockState();
    return static_cast<int>(s.scripts.size());
}

const std::vector<RunRecord>& runs() { return state().runs; }

void captureLog(bool capture) {
    State& s = state();
    int oldSink = 0;
    {
        const auto lock = lockState();
        if (capture == (s.logSink != 0)) return;
        oldSink = s.logSink;
        s.logSink = 0;
    }
    if (capture) {
        const int id = Log::addSink([](int level, const std::string& category, const std::string& message) {
            State& st = state();
            const auto lock = lockState();
            st.log.emplace_back(level, message);
        });
        const auto lock = lockState();
        s.logSink = id;
    } else {
        Log::removeSink(oldSink);
    }
}

std::vector<std::pair<int, std::string>> capturedLog() {
    State& s = state();
    const auto lock = lockState();
    return s.log;
}

bool interceptRun(Algorithm& algorithm) {
    State& s = state();
    if (!s.active) return false;

    RunRecord record;
    record.algorithm = algorithm.className();
    record.inputCount = algorithm.inputCount();
    try {
        algorithm.configuration(&record.configuration);
    } catch (const std::exception& e) {
        // A configuration that cannot be written must not stop the run it describes.
        Log::log(Log::Warning, "Testing", record.algorithm + ": configuration not recorded: " + e.what());
    }

    ScriptedRun script{0, {}};
    bool scripted = false;
    {
        const auto lock = lockState();
        if (!s.scripts.empty()) {
            script = std::move(s.scripts.front());
            s.scripts.pop_front();
            scripted = true;
        }
        record.scripted = scripted;
        record.status = script.status;
        s.runs.push_back(std::move(record));
        s.pendingRealRun = scripted ? nullptr : &algorithm;
    }
    if (!scripted) return false;

    algorithm.m_status = script.status;
    if (script.outputs) script.outputs(algorithm.m_output);
    return true;
}

void recordRealRunStatus(Algorithm& algorithm, int status) {
    State& s = state();
    if (!s.active) return;
    const auto lock = lockState();
    if (s.pendingRealRun == &algorithm && !s.runs.empty()) s.runs.back().status = status;
    s.pendingRealRun = nullptr;
}

}  // namespace Tervalon::Testing
