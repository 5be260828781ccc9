#pragma once

#include "platform/data/PointCloud.h"

#include <memory>
#include <string>

namespace Tervalon {

/// XYZ files: one point a line. Open3D's reader skipped every line it could not read, so a
/// line cut short or damaged was lost without a word; every file is read here by our own
/// reader. Open3D's writer kept ten decimals (a cloud in metres a few nanometres across was
/// written as zeros) and ended the process on a failed close: files are written here too.
namespace XyzFile {

/// The points of the XYZ file at `path` (the first three numbers of each line that begins
/// with a number), named for the file; reports which reader read it. A file without its last
/// line break is logged as a warning. IOError naming the path when a line is damaged, and when
/// the file holds no points.
std::unique_ptr<PointCloud> read(const std::string& path);

/// Writes the points of `cloud`, one a line, with every digit. IOError with the system's
/// reason when a write or the close fails.
void write(const std::string& path, const PointCloud& cloud);

}  // namespace XyzFile
}  // namespace Tervalon
