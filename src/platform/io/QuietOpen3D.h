#pragma once

#include "platform/core/QuietLogging.h"

#include <open3d/utility/Logging.h>

namespace Tervalon {

/// Open3D reports failures through its own logger on stdout; we report them as exceptions.
struct Open3DLogging {
    using Level = open3d::utility::VerbosityLevel;
    static Level level() { return open3d::utility::GetVerbosityLevel(); }
    static void setLevel(Level level) { open3d::utility::SetVerbosityLevel(level); }
    static constexpr Level quiet = Level::Error;
};
using QuietOpen3D = QuietLogging<Open3DLogging>;

}  // namespace Tervalon
