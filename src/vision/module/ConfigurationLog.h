#pragma once

#include "platform/core/Configurable.h"
#include "platform/core/Log.h"
#include "platform/core/Properties.h"
#include "platform/core/PropertiesIO.h"

#include <string>

namespace Tervalon::VisionPython {

/// Writes `message` at `level`, with an empty category and no source position, when the
/// global level lets that level through and the log accepts it.
inline void logAtLevel(int level, const std::string& message) {
    if (Log::g_globalLevel <= level && Log::isAccepted(level, "")) Log::log(level, "", message, "", -1);
}

/// At global level 1 exactly (debugging), writes `heading` followed by the object's
/// configuration as XML at level 1. A configuration that cannot be turned into text
/// leaves the heading alone in the log: a dump never stops the run it describes.
inline void logConfigurationDump(const Configurable& object, const std::string& heading) {
    if (Log::g_globalLevel != 1 || !Log::isAccepted(1, "")) return;
    Properties configuration;
    object.configuration(&configuration);
    Log::log(1, "", heading + PropertiesIO::saveToString(configuration, 1, ""), "", -1);
}

}  // namespace Tervalon::VisionPython
