#pragma once

#include "platform/data/Mesh.h"

#include <memory>
#include <string>

namespace Tervalon {

/// OBJ files. Open3D's reader loaded polygons and broken files as empty meshes: every file is
/// read by our own reader. Open3D writes the files (with their materials and texture), and
/// our checks and full-precision vertices follow its write.
namespace ObjFile {

/// The mesh of the OBJ file at `path`, named for the file: vertices (with colours when every
/// vertex has them), faces (polygons split into triangles around their first vertex), vertex
/// normals, texture coordinates and the first texture its materials name; reports the read. A
/// file without vertices, a face of fewer than three vertices or an index outside the
/// vertices is refused. Material libraries and textures are read only when they are regular
/// files of bounded size, and a texture only when it is not damaged; one that cannot be read
/// is skipped with a warning in the log, and the geometry loads without it. A file without
/// its last line break is logged as a warning. A name with blanks is the whole rest of its
/// line when that names a file; otherwise an mtllib line names one library per word and a
/// map_Kd line its last word.
std::unique_ptr<Mesh> read(const std::string& path);

/// Writes `mesh` with Open3D's writer, then rewrites its vertices and normals with every
/// digit and checks that the file reads back whole. IOError naming the path when it fails.
void write(const std::string& path, const Mesh& mesh);

}  // namespace ObjFile
}  // namespace Tervalon
