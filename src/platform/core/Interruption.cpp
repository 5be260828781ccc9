#include "platform/core/Interruption.h"

#include <atomic>

namespace Tervalon {

Interrupted::~Interrupted() = default;

const char* Interrupted::what() const noexcept { return "interrupted"; }

namespace Interruption {

namespace {
std::atomic<Check> g_check{nullptr};
}

void setCheck(Check check) { g_check.store(check); }

Check currentCheck() { return g_check.load(); }

bool requested() {
    const Check check = g_check.load(std::memory_order_relaxed);
    return check && check();
}

void check() {
    if (requested()) throw Interrupted();
}

}  // namespace Interruption
}  // namespace Tervalon
