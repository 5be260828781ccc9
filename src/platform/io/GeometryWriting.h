#pragma once

#include "platform/data/Mesh.h"

#include <cstdint>
#include <functional>
#include <string>

namespace open3d::geometry {
class TriangleMesh;
}

namespace Tervalon {

/// What the writers of mesh and point-cloud files share where Open3D writes the file: its
/// writers ignore failed writes and keep six significant digits, so a file is checked (and
/// corrected) after Open3D wrote it, before it replaces the old one.
namespace GeometryWriting {

/// Refuses to save `mesh` as an OFF or STL file (`format`) when a vertex is not finite: those
/// files are read back only with finite coordinates. IOError naming `path`.
void refuseNonFiniteVertices(const std::string& path, const Mesh& mesh, const char* format);

/// Has a library write the scratch file `file` of DataIO::writeFileAtomically with `write`
/// (false when the library says it failed) and `check` correct or check what it wrote,
/// throwing std::runtime_error with the reason. Libraries say no more than that they failed,
/// and a file cut short only hints at why: the reason is the system's when it refuses more
/// bytes of the file (DataIO::refusedWrite), the guess otherwise.
void writeByLibrary(const std::string& file, const std::function<bool()>& write, const std::function<void()>& check);

/// Writes `mesh` to `path` with Open3D's writer, through DataIO::writeFileAtomically; `check`
/// then corrects or checks the scratch file it wrote, throwing std::runtime_error with the reason.
void writeMeshByOpen3D(const std::string& path, const open3d::geometry::TriangleMesh& mesh,
                       const std::function<void(const std::string& file)>& check);

/// A file a library has just written, whole, to be corrected in memory and written again.
std::string writtenFile(const std::string& path);
void rewriteFile(const std::string& path, const std::string& content);

/// Rewrites the vertex positions and normals of an OBJ or OFF file that Open3D wrote for
/// `mesh` with every digit of each number: its writers keep six significant digits, which
/// move a vertex a few kilometres from the origin by millimetres. The rest of each line (the
/// colours) and the other lines stay as written.
void writeFullPrecision(const std::string& path, const std::string& extension, const Mesh& mesh);

/// Confirms that a file a library wrote is complete and holds `vertices` and `faces`: a write
/// that failed half-way (disk full, file-size limit) leaves a file that ends early.
/// `readBack` reads the file back into `vertices` and `faces` (set to the expected counts
/// beforehand), returning a problem it found or empty; an IOError it throws means the file
/// cannot be read back whole. Throws std::runtime_error with the reason otherwise.
void confirmWritten(int64_t vertices, int64_t faces,
                    const std::function<std::string(int64_t& vertices, int64_t& faces)>& readBack);

}  // namespace GeometryWriting
}  // namespace Tervalon
