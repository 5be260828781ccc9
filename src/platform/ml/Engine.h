#pragma once

#include <string>
#include <vector>

namespace Tervalon::ML {

/// Registry of machine-learning inference engines ("torch", "onnx", ...). An engine is
/// registered by the code that provides it; this build provides none, so in production
/// every question is answered false. Thread-safe.
class Engine {
public:
    /// Whether an engine of that name is registered. `checkAvailability` and `device`
    /// (0: the default device) are accepted for callers that ask about a device; a
    /// registered engine counts as available on every device.
    static bool isRegistered(const std::string& name, bool checkAvailability = true, int device = 0);
    /// Registers an engine name; registering it again changes nothing.
    static void registerEngine(const std::string& name);
    /// Removes an engine name; unknown names are ignored.
    static void unregisterEngine(const std::string& name);
    /// The registered names, sorted.
    static std::vector<std::string> registeredEngines();
};

}  // namespace Tervalon::ML
