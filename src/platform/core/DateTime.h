#pragma once

#include <chrono>
#include <string>

namespace Tervalon::DateTime {

/// Formats a time point in local time with a strftime pattern ("%F %T" gives
/// "2024-05-01 13:45:07"). An empty pattern gives an empty text.
std::string formatTimePoint(std::chrono::system_clock::time_point time, const std::string& pattern);

}  // namespace Tervalon::DateTime
