#include "platform/core/Log.h"

#include "platform/core/ProcessLocks.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace Tervalon::Log {

int g_globalLevel = Warning;

namespace {

/// Under SinksLock.
struct Registry {
    std::vector<std::pair<int, Sink>> sinks;
    int lastId = 0;
    bool defaultSinkEnabled = true;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: logging may happen during exit
    return *r;
}

void writeToStderr(int level, const std::string& category, const std::string& message) {
    std::string line = "[" + levelName(level) + "] ";
    if (!category.empty()) line += category + ": ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

thread_local ErrorCapture* t_errorCapture = nullptr;
thread_local InputWarnings* t_inputWarnings = nullptr;

/// The registry's lock, held by this thread that many times.
thread_local int t_sinksLockDepth = 0;

/// Takes the registry's lock where this thread does not hold it already: a sink may log, add
/// or remove sinks, and sinks run under the lock so that removeSink returns only when the
/// removed sink is no longer running.
class SinksLock {
public:
    SinksLock() {
        if (t_sinksLockDepth == 0) ProcessLocks::get(ProcessLocks::LogSinks).lock();
        ++t_sinksLockDepth;
    }
    ~SinksLock() {
        if (--t_sinksLockDepth == 0) ProcessLocks::get(ProcessLocks::LogSinks).unlock();
    }
    SinksLock(const SinksLock&) = delete;
    SinksLock& operator=(const SinksLock&) = delete;
};

}  // namespace

void inputWarning(const std::string& category, const std::string& message) {
    log(Warning, category, message);
    if (InputWarnings* warnings = t_inputWarnings) warnings->add(message);
}

std::vector<std::string> InputWarnings::take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_messages, {});
}

InputWarnings* InputWarnings::current() { return t_inputWarnings; }

void InputWarnings::add(const std::string& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A name looked up on every image would otherwise be reported once per image.
    if (std::find(m_messages.begin(), m_messages.end(), message) == m_messages.end()) m_messages.push_back(message);
}

InputWarnings::Scope::Scope(InputWarnings* warnings) : m_previous(t_inputWarnings) { t_inputWarnings = warnings; }

InputWarnings::Scope::~Scope() { t_inputWarnings = m_previous; }

ErrorCapture::ErrorCapture(std::vector<std::string>& lines) : m_lines(lines), m_previous(t_errorCapture) {
    t_errorCapture = this;
}

ErrorCapture::~ErrorCapture() { t_errorCapture = m_previous; }

void ErrorCapture::logUncaptured(const std::string& category, const std::string& message) {
    m_paused = true;
    log(Error, category, message);
    m_paused = false;
}

std::string levelName(int level) {
    switch (level) {
        case Debug: return "Debug";
        case Info: return "Info";
        case Warning: return "Warning";
        case Error: return "Error";
        default: return "Level " + std::to_string(level);
    }
}

bool isAccepted(int level, const std::string& /*category*/) { return level >= g_globalLevel; }

void log(int level, const std::string& category, const std::string& message, const std::string& file,
         int line) {
    if (level >= Error && t_errorCapture && !t_errorCapture->m_paused) t_errorCapture->m_lines.push_back(message);
    if (!isAccepted(level, category)) return;
    std::string text = message;
    if (level == Debug && !file.empty()) {
        text += " (" + file;
        if (line >= 0) text += ":" + std::to_string(line);
        text += ")";
    }
    Registry& r = registry();
    const SinksLock lock;
    if (r.defaultSinkEnabled) writeToStderr(level, category, text);
    // A sink may add or remove sinks: walk a copy.
    const std::vector<std::pair<int, Sink>> sinks = r.sinks;
    for (const auto& [id, sink] : sinks) {
        const bool stillAdded = std::any_of(r.sinks.begin(), r.sinks.end(),
                                            [id = id](const auto& entry) { return entry.first == id; });
        if (!stillAdded) continue;
        try {
            sink(level, category, text);
        } catch (...) {
            // A failing sink must not take down the code that logged.
        }
    }
}

int addSink(Sink sink) {
    Registry& r = registry();
    const SinksLock lock;
    const int id = ++r.lastId;
    r.sinks.emplace_back(id, std::move(sink));
    return id;
}

void removeSink(int id) {
    Registry& r = registry();
    const SinksLock lock;
    for (auto it = r.sinks.begin(); it != r.sinks.end(); ++it)
        if (it->first == id) {
            r.sinks.erase(it);
            return;
        }
}

void setDefaultSinkEnabled(bool enabled) {
    Registry& r = registry();
    const SinksLock lock;
    r.defaultSinkEnabled = enabled;
}

bool isDefaultSinkEnabled() {
    Registry& r = registry();
    const SinksLock lock;
    return r.defaultSinkEnabled;
}

void debug(const std::string& message) { log(Debug, "", message); }
void info(const std::string& message) { log(Info, "", message); }
void warning(const std::string& message) { log(Warning, "", message); }
void error(const std::string& message) { log(Error, "", message); }

}  // namespace Tervalon::Log
