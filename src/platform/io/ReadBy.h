#pragma once

#include <string>

namespace Tervalon {

/// Which reader read a data file: each format decides between our own reader and the
/// library's, and says which it took, so that a test can tell which path a file went.
enum class ReadBy { Ours, OpenCV, LibTiff, Open3D };

/// Logs at debug level "<path>: read by our own <format> reader" or "<path>: read by
/// <library>" (OpenCV, libtiff, Open3D); `format` as the file kind is written ("PNG").
void reportReader(const std::string& path, const char* format, ReadBy by);

}  // namespace Tervalon
