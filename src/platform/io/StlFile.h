#pragma once

#include "platform/data/Mesh.h"

#include <memory>
#include <string>

namespace Tervalon {

/// STL files, binary or ASCII. Open3D reads them through Assimp, whose merging of vertices
/// takes seconds for a million triangles, gives up on a binary file with more bytes than it
/// announces without a reason, and merges vertices through comparisons a NaN upsets. Every
/// file is checked by our own reader first, which reads its corners and makes the mesh Open3D
/// would make of them (StlMesh.h) where that mesh is certain; Open3D's reader reads the others
/// (coloured triangles, corners that Open3D would merge its own way, ASCII files laid out
/// otherwise). Open3D writes the files, and our checks follow its write.
namespace StlFile {

/// The mesh of the STL file at `path`, named for the file; reports which reader read it. A
/// binary file must hold exactly as many triangles as it announces, an ASCII file facets of
/// three vertices and its endsolid line, both with finite coordinates. IOError naming the path
/// when the file is damaged.
std::unique_ptr<Mesh> read(const std::string& path);

/// Writes `mesh` with Open3D's writer (with face normals computed when it has none) and checks
/// that the file holds every triangle. IOError naming the path when the mesh has no faces, a
/// vertex is not finite or the write fails.
void write(const std::string& path, const Mesh& mesh);

}  // namespace StlFile
}  // namespace Tervalon
