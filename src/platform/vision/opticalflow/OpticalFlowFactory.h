#pragma once

#include "platform/vision/opticalflow/OpticalFlow.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tervalon {

/// Builds optical-flow methods by the name their name() reports: "RAFT" and "SEARAFT",
/// and methods added with registerMethod(). Thread-safe.
class OpticalFlowFactory {
public:
    using Creator = std::function<std::unique_ptr<OpticalFlow>()>;

    /// A new default-configured method, or null for a name it does not know.
    static std::unique_ptr<OpticalFlow> create(const std::string& name);
    /// Every known name: the built-in ones first, then the added ones, sorted.
    static std::vector<std::string> names();
    /// Adds a method, or replaces one added before under that name. Refuses (false) an
    /// empty creator and the built-in names: a method never runs under another's name.
    static bool registerMethod(const std::string& name, Creator creator);
    /// Removes an added method; built-in and unknown names are left alone.
    static void unregisterMethod(const std::string& name);
};

}  // namespace Tervalon
