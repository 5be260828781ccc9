#pragma once

#include "platform/data/Mesh.h"

#include <memory>
#include <string>

namespace Tervalon {

/// OFF files (OFF, COFF, NOFF or CNOFF). Open3D's reader believes the counts of the header,
/// reads vertices in single precision (which moves a vertex a few kilometres from the origin
/// by a millimetre) and gives up on other variants with the faces lost: every file is read
/// whole by our own reader first, which checks it and keeps its vertices in double precision.
/// A mesh of triangles without colours, and one without faces (which Open3D's reader refuses),
/// is then handed over as read; Open3D's reader reads any other (polygons, colours), and its
/// vertices are replaced by ours.
namespace OffFile {

/// The mesh of the OFF file at `path`, named for the file; reports which reader read it. It
/// must have vertices, counts that are not negative, finite vertex values and faces of at
/// least three vertex indices, each within the vertex count, and nothing after them. Polygons
/// too large for Open3D to split in reasonable time are refused. A file without its last line
/// break is logged as a warning. IOError naming the path when the file is damaged.
std::unique_ptr<Mesh> read(const std::string& path);

/// Writes `mesh` with Open3D's writer, then rewrites its vertices and normals with every
/// digit and checks that the file holds them all; a mesh without faces, which Open3D's writer
/// refuses, is written by our own. IOError naming the path when a vertex is not finite or the
/// write fails.
void write(const std::string& path, const Mesh& mesh);

}  // namespace OffFile
}  // namespace Tervalon
