#pragma once

#include "platform/data/Mesh.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tervalon {

/// Checks of mesh and point-cloud files made before a library reader trusts them, and
/// after a library writer claims success; and our own OBJ reader.
///
/// Open3D's readers believe the counts in a file's header (a PLY that claims two billion
/// vertices exhausts the memory), crash on a PLY face without vertices, and its OBJ reader
/// loads polygons and broken files as empty meshes; its writers ignore failed writes. Each
/// function throws PyBridgeTools::IOError with a message that names the file.
namespace GeometryFiles {

/// What a file holds according to its structure: vertices (or points) and faces.
struct Counts {
    int64_t vertices = 0;
    int64_t faces = 0;
    /// The grid of an organised PCD cloud (WIDTH x HEIGHT with HEIGHT > 1); 0 otherwise.
    int64_t width = 0;
    int64_t height = 0;
    /// The vertex positions of an OFF file, and the vertex normals of an NOFF file, in double
    /// precision: Open3D's reader keeps single precision, which moves a vertex a few
    /// kilometres from the origin by a millimetre. Empty for other files but those read whole.
    std::vector<Eigen::Vector3d> positions;
    std::vector<Eigen::Vector3d> normals;
    /// A PLY file without faces, an XYZ file and an ASCII, binary or compressed PCD file are
    /// read whole while they are checked (but for a PCD file with fields Open3D reads in its
    /// own way): `cloud` is set, and `positions`, `normals` and `colors` (0 to 1) hold the
    /// points.
    std::vector<Eigen::Vector3d> colors;
    bool cloud = false;
    /// A PLY mesh of triangles only, with nothing but what Open3D reads from a vertex (x, y,
    /// z, normals, colours of one byte), an OFF or NOFF mesh of triangles without colours and
    /// an STL file whose vertices are certain to be the ones Open3D makes of it (see StlMesh.h)
    /// are read whole too: `mesh` is set, `triangles` holds the faces and `positions`,
    /// `normals` and `colors` the vertices.
    bool mesh = false;
    std::vector<Eigen::Vector3i> triangles;

    static Counts of(int64_t vertices, int64_t faces, int64_t width = 0, int64_t height = 0) {
        Counts counts;
        counts.vertices = vertices;
        counts.faces = faces;
        counts.width = width;
        counts.height = height;
        return counts;
    }
};

/// Checks a file before Open3D reads it, by its extension: a PLY file is walked whole (ASCII
/// or binary of either byte order): it must have vertices with x, y and z (and normals and
/// colours complete, each with its third component last), every element its header announces
/// must be present (and nothing more in a binary file), every ASCII value must be one of its
/// type, and every face must have at least three vertex indices, each within the vertex
/// count. An OFF file (OFF, COFF, NOFF or CNOFF) must have vertices, counts that are not
/// negative, finite vertex values and faces as in a PLY file. Polygons too large for Open3D
/// to split into triangles in reasonable time are refused. A PCD file must have a consistent
/// header (SIZE, TYPE and COUNT for each of its FIELDS; x y z, normal_x normal_y normal_z
/// complete; rgb or rgba of 4 bytes; WIDTH x HEIGHT = POINTS) and as many points as it
/// announces (rows of an ASCII file, bytes of a binary one), and no more; a binary STL file exactly as
/// many triangles as it announces, an ASCII STL file facets of three vertices and its
/// endsolid line, both with finite coordinates; an XYZ file three numbers on every line that
/// begins with one. An ASCII PLY, OFF or XYZ file without its last line break is logged as a
/// warning. Returns what the file holds; other extensions hold nothing to check.
Counts checkBeforeReading(const std::string& path, const std::string& extension);

/// The mesh of an OBJ file: vertices (with colours when every vertex has them), faces
/// (polygons split into triangles around their first vertex), vertex normals, texture
/// coordinates and the first texture its materials name. A file without vertices, a face of
/// fewer than three vertices or an index outside the vertices is refused. Material libraries
/// and textures are read only when they are regular files of bounded size, and a texture only
/// when it is not damaged; one that cannot be read is skipped with a warning in the log, and
/// the geometry loads without it. A file without its last line break is logged as a warning.
/// A name with blanks is the whole rest of its line when that
/// names a file; otherwise an mtllib line names one library per word and a map_Kd line its
/// last word.
std::unique_ptr<Mesh> readObj(const std::string& path);

/// Writes the grid of an organised cloud into the header of a PCD file that Open3D wrote
/// (it writes every cloud as one row of WIDTH points): `width` x `height` must be its POINTS.
void setPcdGrid(const std::string& path, int width, int height);

/// Rewrites the vertex positions and normals of an OBJ or OFF file that Open3D wrote for
/// `mesh` with every digit of each number: its writers keep six significant digits, which
/// move a vertex a few kilometres from the origin by millimetres. The rest of each line (the
/// colours) and the other lines stay as written.
void writeFullPrecision(const std::string& path, const std::string& extension, const Mesh& mesh);

/// Writes `points` as an XYZ file, one point a line, with every digit: Open3D's writer keeps
/// ten decimals, which wrote a cloud in metres a few nanometres across as zeros, and it
/// reports a failed close by throwing from a destructor, which ends the process. Throws
/// std::runtime_error with the system's reason when a write or the close fails.
void writeXyz(const std::string& path, const std::vector<Eigen::Vector3d>& points);

/// Confirms that a file a library wrote for `extension` ("ply", "stl", "obj", "off",
/// "pcd") is complete and holds `vertices` and `faces`: a write that failed half-way (disk full,
/// file-size limit) leaves a file that ends early. Throws std::runtime_error with the reason
/// otherwise (`path` is a scratch file: the caller names the target).
void verifyWritten(const std::string& path, const std::string& extension, int64_t vertices, int64_t faces);

}  // namespace GeometryFiles
}  // namespace Tervalon
