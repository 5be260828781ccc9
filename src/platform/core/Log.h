#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Tervalon::Log {

enum Level { Debug = 1, Info = 2, Warning = 3, Error = 4 };

/// Messages below this level are dropped. Default 3: warnings and errors only.
extern int g_globalLevel;

/// Whether a message of this level and category would be delivered.
bool isAccepted(int level, const std::string& category);

/// Delivers the message to every sink, in the order they were added, when accepted.
/// Safe to call from several threads; a sink may itself log.
void log(int level, const std::string& category, const std::string& message,
         const std::string& file = "", int line = -1);

using Sink = std::function<void(int level, const std::string& category, const std::string& message)>;

/// Adds a sink and returns its id (positive, never reused).
int addSink(Sink sink);
/// Removes a sink; unknown ids are ignored. When this returns, the sink is not running
/// and will not be called again.
void removeSink(int id);
/// The built-in sink writes "[Level] category: message" lines to stderr. Enabled by default.
void setDefaultSinkEnabled(bool enabled);
bool isDefaultSinkEnabled();

/// While alive, collects the error messages logged on the thread that made it, whatever the
/// global level, into `lines` (a run's failure reasons). Captures nest: the newest on a
/// thread collects, the one before it resumes when it ends.
class ErrorCapture {
public:
    explicit ErrorCapture(std::vector<std::string>& lines);
    ~ErrorCapture();
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    /// Logs an error that the owner records itself, so the capture leaves it out.
    void logUncaptured(const std::string& category, const std::string& message);

private:
    std::vector<std::string>& m_lines;
    ErrorCapture* m_previous;
    bool m_paused = false;
    friend void log(int, const std::string&, const std::string&, const std::string&, int);
};

/// A warning about the caller's own input (a name or a value it chose, a file it gave, a part
/// of which goes unused): logged as a warning and handed to the InputWarnings that collects
/// for the call it was raised in, if any, so that the host can tell the caller in its own way
/// (Python's warnings) as well.
void inputWarning(const std::string& category, const std::string& message);

/// While alive, collects the input warnings raised on the thread that made it and on the
/// threads that work for that thread's calls (Parallel's tasks), each text once, in the order
/// first raised. Collectors nest: the newest on a thread collects, the one before it resumes
/// when it ends.
class InputWarnings {
public:
    InputWarnings() = default;
    InputWarnings(const InputWarnings&) = delete;
    InputWarnings& operator=(const InputWarnings&) = delete;

    /// The texts collected so far, which are no longer held.
    std::vector<std::string> take();

    /// The collector of the calling thread (of the call it works for), or null.
    static InputWarnings* current();

    /// Makes the calling thread's input warnings go to `warnings` (none for null) while it
    /// lives: for a thread that works for another's call.
    class Scope {
    public:
        explicit Scope(InputWarnings* warnings);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        InputWarnings* m_previous;
    };

private:
    void add(const std::string& message);
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
    /// Last, so that the thread stops collecting here before the texts go.
    Scope m_collecting{this};
    friend void inputWarning(const std::string&, const std::string&);
};

/// Name of a level as the default sink prints it ("Debug", "Info", "Warning", "Error").
std::string levelName(int level);

void debug(const std::string& message);
void info(const std::string& message);
void warning(const std::string& message);
void error(const std::string& message);

}  // namespace Tervalon::Log
