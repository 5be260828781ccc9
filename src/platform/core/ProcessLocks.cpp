#include "platform/core/ProcessLocks.h"

namespace Tervalon::ProcessLocks {

namespace {

/// Initialised as constants (std::mutex's constructor is constexpr) and left alone at exit: a
/// lock serves before the first static object of ours is made and after the last is destroyed.
std::mutex g_locks[kLockCount];

}  // namespace

std::mutex& get(Lock lock) { return g_locks[lock]; }

void holdForFork() {
    for (std::mutex& lock : g_locks) lock.lock();
}

void releaseAfterFork() {
    for (int l = kLockCount - 1; l >= 0; --l) g_locks[l].unlock();
}

}  // namespace Tervalon::ProcessLocks
