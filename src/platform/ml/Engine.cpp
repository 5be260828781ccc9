/*
 * Keeps the registered engine names in one process-wide set and guards every read and change of it
 * with the MlEngines process lock. Lookups ignore the availability flag and the device, so a name
 * gets the same answer for every device.
 */
#include "platform/ml/Engine.h"

#include "platform/core/ProcessLocks.h"

#include <mutex>
#include <set>

namespace Tervalon::ML {

namespace {

struct Registry {
    std::set<std::string> names;
};

// The function-local static is built on the first call, so registering from another static
// initialiser still finds the set ready.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

bool Engine::isRegistered(const std::string& name, bool /*checkAvailability*/, int /*device*/) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::MlEngines));
    return r.names.count(name) > 0;
}

void Engine::registerEngine(const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::MlEngines));
    r.names.insert(name);
}

void Engine::unregisterEngine(const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::MlEngines));
    r.names.erase(name);
}

std::vector<std::string> Engine::registeredEngines() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::MlEngines));
    // Copies the names out while the lock is held; std::set keeps them ordered and unique, so the
    // list is sorted.
    return {r.names.begin(), r.names.end()};
}

}  // namespace Tervalon::ML
