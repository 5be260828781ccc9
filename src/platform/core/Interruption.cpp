#include "platform/core/Interruption.h"

#include <atomic>

namespace Tervalon {

Interrupted::~Interrupted() = default;

const char* Interrupted::what() const noexcept { return "interrupted"; }

namespace Interruption {

namespace {
std::atomic<Check> g_check{nullptr};
/// The stop of the call this thread works for now, if any.
thread_local SharedStop* t_stop = nullptr;
}

void setCheck(Check check) { g_check.store(check); }

Check currentCheck() { return g_check.load(); }

bool requested() {
    SharedStop* const shared = t_stop;
    // Once a stop was found, the host is not asked again: the Ctrl-C it answered is the
    // one the caller hears of, and a second one stays for the caller's own code.
    if (shared && shared->raised()) return true;
    const Check check = g_check.load(std::memory_order_relaxed);
    if (!check || !check()) return false;
    for (SharedStop* stop = shared; stop; stop = stop->m_outer) stop->raise();
    return true;
}

void check() {
    if (requested()) throw Interrupted();
}

SharedStop::SharedStop() : m_outer(t_stop) {}

bool SharedStop::raised() const {
    for (const SharedStop* stop = this; stop; stop = stop->m_outer)
        if (stop->m_raised.load(std::memory_order_relaxed)) return true;
    return false;
}

SharedStopScope::SharedStopScope(SharedStop& stop) : m_previous(t_stop) { t_stop = &stop; }

SharedStopScope::~SharedStopScope() { t_stop = m_previous; }

}  // namespace Interruption
}  // namespace Tervalon
