#pragma once

#include "platform/data/Data.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"

#include <memory>
#include <string>

namespace Tervalon {

/// PLY files. Open3D's reader believes the counts in a file's header (a PLY that claims two
/// billion vertices exhausts the memory) and crashes on a face without vertices: every file is
/// walked whole by our own walk first (PlyWalk.h), which reads a point cloud, and a mesh of
/// triangles with nothing but what Open3D reads from a vertex, as Open3D would; any other
/// file (polygons, other properties) is then left to Open3D's reader. Files are written by our
/// own writer, byte for byte the binary files Open3D's writer made.
namespace PlyFile {

/// The point cloud (a file without faces) or the mesh of the PLY file at `path`, named for the
/// file; reports which reader read it. An ASCII file without its last line break is logged
/// as a warning. IOError naming the path when the file is damaged.
std::unique_ptr<Data> read(const std::string& path);

/// Writes a binary PLY file: a vertex element of x, y and z (and nx, ny, nz and red, green,
/// blue when the data have them) in double precision, colours of one byte, and for a mesh a
/// face element of three vertex indices each. Open3D's writer (RPly) printed every failed
/// write to stderr and ignored a failed close; this one checks every write and the close, and
/// replaces the file only once it is whole. IOError naming the path when it fails.
void write(const std::string& path, const PointCloud& cloud);
void write(const std::string& path, const Mesh& mesh);

}  // namespace PlyFile
}  // namespace Tervalon
