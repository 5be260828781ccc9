#include "platform/core/DateTime.h"

#include <ctime>
#include <vector>

namespace Tervalon::DateTime {

std::string formatTimePoint(std::chrono::system_clock::time_point time, const std::string& pattern) {
    if (pattern.empty()) return {};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return {};
    // strftime returns 0 both for "buffer too small" and for an empty result; a marker
    // character at the end tells the two apart and stops the growth for empty results.
    const std::string format = pattern + "|";
    for (size_t size = 64; size <= 65536; size *= 4) {
        std::vector<char> buffer(size);
        const size_t n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &local);
        if (n > 0) return std::string(buffer.data(), n - 1);
    }
    return {};
}

}  // namespace Tervalon::DateTime
