#include "platform/testing/Testing.h"

#include "platform/core/Interruption.h"
#include "platform/core/LargeBuffers.h"
#include "platform/core/Log.h"
#include "platform/core/Parallel.h"
#include "platform/data/Algorithm.h"

#include <algorithm>
#include <atomic>
#include <deque>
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

struct State {
    std::mutex mutex;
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

// The scripted failure of a give-back step and the malloc counted as foreign.
std::mutex g_giveBackMutex;
std::string g_failingStep;
std::string g_failure;
std::atomic<bool> g_foreignMalloc{false};

void atGiveBackStep(const char* step) {
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(g_giveBackMutex);
        if (g_failingStep.empty() || g_failingStep != step) return;
        failure.swap(g_failure);
        g_failingStep.clear();
    }
    if (failure == "bad_alloc") throw std::bad_alloc();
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

}  // namespace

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
    std::lock_guard<std::mutex> lock(s.mutex);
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
    {
        std::lock_guard<std::mutex> lock(g_giveBackMutex);
        g_failingStep = step;
        g_failure = failure;
    }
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
    std::lock_guard<std::mutex> lock(s.mutex);
    s.scripts.push_back({status, std::move(outputs)});
}

int pendingScripts() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.scripts.size());
}

const std::vector<RunRecord>& runs() { return state().runs; }

void captureLog(bool capture) {
    State& s = state();
    int oldSink = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (capture == (s.logSink != 0)) return;
        oldSink = s.logSink;
        s.logSink = 0;
    }
    if (capture) {
        const int id = Log::addSink([](int level, const std::string& category, const std::string& message) {
            State& st = state();
            std::lock_guard<std::mutex> lock(st.mutex);
            st.log.emplace_back(level, message);
        });
        std::lock_guard<std::mutex> lock(s.mutex);
        s.logSink = id;
    } else {
        Log::removeSink(oldSink);
    }
}

std::vector<std::pair<int, std::string>> capturedLog() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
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
        std::lock_guard<std::mutex> lock(s.mutex);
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
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.pendingRealRun == &algorithm && !s.runs.empty()) s.runs.back().status = status;
    s.pendingRealRun = nullptr;
}

}  // namespace Tervalon::Testing
