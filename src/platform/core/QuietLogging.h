#pragma once

#include "platform/core/ProcessLocks.h"

#include <mutex>

namespace Tervalon {

/// Holds a library's process-wide log level at `Quiet` while any holder lives, on any
/// thread: the first holder saves the level, the last one puts it back. Each holder saving
/// and restoring the level itself went wrong as soon as two overlapped: the first to end
/// restored the loud level under the other (whose warnings then came out), and the last to
/// end restored the quiet level it had found, for good.
///
/// `Library` provides `using Level`, `static Level level()`, `static void setLevel(Level)`
/// and `static constexpr Level quiet`.
template <class Library>
class QuietLogging {
public:
    QuietLogging() {
        State& state = shared();
        const std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::LibraryLogLevels));
        if (state.holders++ == 0) {
            state.previous = Library::level();
            Library::setLevel(Library::quiet);
        }
    }
    ~QuietLogging() {
        State& state = shared();
        const std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::LibraryLogLevels));
        if (--state.holders == 0) Library::setLevel(state.previous);
    }
    QuietLogging(const QuietLogging&) = delete;
    QuietLogging& operator=(const QuietLogging&) = delete;

private:
    /// Under the one lock of every library's level (a fork takes it).
    struct State {
        int holders = 0;
        typename Library::Level previous{};
    };
    static State& shared() {
        static State state;
        return state;
    }
};

}  // namespace Tervalon
