#pragma once

#include "platform/data/PointCloud.h"

#include <memory>
#include <string>

namespace Tervalon {

/// PCD files. Open3D's reader trusts the header: a normal_x without normal_y and normal_z, or
/// an rgb of one byte, makes it read outside its buffers, it fills points it did not find with
/// whatever the memory held, and it stops after the points announced. Every file is checked by
/// our own reader first, which reads an ASCII, binary or compressed file whole where Open3D
/// would read its fields as they are written; a file with fields Open3D reads its own way
/// (x, y, z or normals that are not of TYPE F) is then left to Open3D's reader. Open3D writes
/// the files, and our checks follow its write.
namespace PcdFile {

/// The point cloud of the PCD file at `path`, named for the file, on its grid when it is
/// organised (HEIGHT > 1); reports which reader read it. The header must be consistent (SIZE,
/// TYPE and COUNT for each of its FIELDS; x y z, normal_x normal_y normal_z complete; rgb or
/// rgba of 4 bytes; WIDTH x HEIGHT = POINTS) and the file must hold as many points as it
/// announces (rows of an ASCII file, bytes of a binary one), and no more. IOError naming the
/// path when the file is damaged.
std::unique_ptr<PointCloud> read(const std::string& path);

/// Writes `cloud` with Open3D's writer, then writes the grid of an organised cloud into its
/// header (Open3D writes every cloud as one row of WIDTH points, PCL keeps the grid) and
/// checks that the file holds every point. IOError naming the path when the write fails.
void write(const std::string& path, const PointCloud& cloud);

}  // namespace PcdFile
}  // namespace Tervalon
