/*
 * Creates optical-flow methods by name. The two built-in methods are fixed in createBuiltIn(), and
 * the others are kept in a process-wide map of creators guarded by a ProcessLocks mutex. Built-in
 * names are matched first, and registerMethod() refuses them.
 */
#include "platform/vision/opticalflow/OpticalFlowFactory.h"

#include "platform/core/ProcessLocks.h"
#include "platform/vision/opticalflow/OpticalFlowRAFT.h"
#include "platform/vision/opticalflow/OpticalFlowSEARAFT.h"

#include <map>
#include <mutex>

namespace Tervalon {

namespace {

struct AddedMethods {
    std::map<std::string, OpticalFlowFactory::Creator> creators;
};

AddedMethods& added() {
    // Constructed on the first call and shared by the whole process.
    static AddedMethods methods;
    return methods;
}

std::unique_ptr<OpticalFlow> createBuiltIn(const std::string& name) {
    if (name == "RAFT") return std::make_unique<OpticalFlowRAFT>();
    if (name == "SEARAFT") return std::make_unique<OpticalFlowSEARAFT>();
    return nullptr;
}

}  // namespace

std::unique_ptr<OpticalFlow> OpticalFlowFactory::create(const std::string& name) {
    // Built-in methods are not in the map, so no lock is taken for them.
    if (auto method = createBuiltIn(name)) return method;
    Creator creator;
    {
        AddedMethods& methods = added();
        std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::OpticalFlowMethods));
        auto found = methods.creators.find(name);
        if (found == methods.creators.end()) return nullptr;
        creator = found->second;
    }
    // The creator is copied and called after the lock is released, so a creator that itself calls
    // the factory does not block on the same mutex.
    return creator();
}

std::vector<std::string> OpticalFlowFactory::names() {
    std::vector<std::string> result{"RAFT", "SEARAFT"};
    AddedMethods& methods = added();
    std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::OpticalFlowMethods));
    // The map is ordered by name, so the added names follow the built-ins in sorted order.
    for (const auto& entry : methods.creators) result.push_back(entry.first);
    return result;
}

bool OpticalFlowFactory::registerMethod(const std::string& name, Creator creator) {
    // createBuiltIn() builds and discards a method only to test the name.
    if (!creator || createBuiltIn(name)) return false;
    AddedMethods& methods = added();
    std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::OpticalFlowMethods));
    methods.creators[name] = std::move(creator);
    return true;
}

void OpticalFlowFactory::unregisterMethod(const std::string& name) {
    AddedMethods& methods = added();
    std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::OpticalFlowMethods));
    methods.creators.erase(name);
}

}  // namespace Tervalon
