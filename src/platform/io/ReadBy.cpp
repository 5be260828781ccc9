#include "platform/io/ReadBy.h"

#include "platform/core/Log.h"

#include <fmt/format.h>

namespace Tervalon {

void reportReader(const std::string& path, const char* format, ReadBy by) {
    // Loading many small files should not format a message nobody receives.
    if (!Log::isAccepted(Log::Debug, "")) return;
    const char* library = by == ReadBy::OpenCV ? "OpenCV" : by == ReadBy::LibTiff ? "libtiff" : "Open3D";
    Log::debug(by == ReadBy::Ours ? fmt::format("{}: read by our own {} reader", path, format)
                                  : fmt::format("{}: read by {}", path, library));
}

}  // namespace Tervalon
