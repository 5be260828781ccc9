#pragma once

// The host (the Python bindings) decides whether a stop was asked for (Ctrl-C); long loops
// ask between their iterations and end by throwing Interrupted, before they change anything
// the caller owns. Only the calling thread can hear the host; the threads that work for it
// hear of a stop through the SharedStop of their call.

#include <atomic>

#define TERVALON_INTERRUPTION_EXPORT __attribute__((visibility("default")))

namespace Tervalon {

/// A run ended early because the host asked it to stop. Deliberately not a std::exception:
/// the handlers that turn errors into a failed status must let it pass.
class TERVALON_INTERRUPTION_EXPORT Interrupted {
public:
    Interrupted() = default;
    virtual ~Interrupted();
    const char* what() const noexcept;
};

namespace Interruption {

/// Tells whether a stop is pending. Called only from the threads that may answer it (the
/// host's check must itself tell another thread apart and answer false there).
using Check = bool (*)();

/// Installs the host's check (nullptr: never stop). Set once when the host starts.
TERVALON_INTERRUPTION_EXPORT void setCheck(Check check);

/// The check installed now: the test facility puts its own in front of the host's.
TERVALON_INTERRUPTION_EXPORT Check currentCheck();

/// Whether the host asks to stop now, or a stop was found for the call this thread works for
/// (its SharedStop, or an outer one). For loops that cannot throw through a library (solver
/// callbacks): they end the library's loop and throw Interrupted after it. A stop the host
/// answers raises the thread's SharedStop and those around it, so that the threads working
/// beside it stop too.
TERVALON_INTERRUPTION_EXPORT bool requested();

/// Throws Interrupted when the host asks to stop.
TERVALON_INTERRUPTION_EXPORT void check();

/// The stop of one call that several threads work for (Parallel's jobs): whichever thread
/// finds a stop raises it, and then every check made under it finds one, on any thread. A
/// SharedStop made on a thread that already works under one (a call inside a task) is
/// raised with that outer one as well.
class TERVALON_INTERRUPTION_EXPORT SharedStop {
public:
    /// Under the calling thread's current stop, if any.
    SharedStop();
    SharedStop(const SharedStop&) = delete;
    SharedStop& operator=(const SharedStop&) = delete;

    void raise() { m_raised.store(true, std::memory_order_relaxed); }
    /// Whether this stop or one it lies under was raised.
    bool raised() const;

private:
    friend bool requested();
    std::atomic<bool> m_raised{false};
    SharedStop* const m_outer;
};

/// Makes the calling thread's checks answer to `stop` while it lives (the previous one is
/// restored after).
class TERVALON_INTERRUPTION_EXPORT SharedStopScope {
public:
    explicit SharedStopScope(SharedStop& stop);
    ~SharedStopScope();
    SharedStopScope(const SharedStopScope&) = delete;
    SharedStopScope& operator=(const SharedStopScope&) = delete;

private:
    SharedStop* const m_previous;
};

}  // namespace Interruption
}  // namespace Tervalon
