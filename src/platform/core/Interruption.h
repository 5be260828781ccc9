#pragma once

// The host (the Python bindings) decides whether a stop was asked for (Ctrl-C); long loops
// that run on the calling thread ask between their iterations and end by throwing
// Interrupted, before they change anything the caller owns.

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

/// Whether the host asks to stop now. For loops that cannot throw through a library
/// (solver callbacks): they end the library's loop and throw Interrupted after it.
TERVALON_INTERRUPTION_EXPORT bool requested();

/// Throws Interrupted when the host asks to stop.
TERVALON_INTERRUPTION_EXPORT void check();

}  // namespace Interruption
}  // namespace Tervalon
