#pragma once

#include "platform/data/LibraryFailure.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tervalon {

/// What the readers of mesh and point-cloud files share: how they refuse a file, the room
/// they make for what a header announces, the bound on polygons Open3D is given to split,
/// and the Mesh or PointCloud they hand over, read by our own reader or by Open3D's after our
/// checks. Each refusal is a PyBridgeTools::IOError whose message names the file.
namespace GeometryReading {

/// Throws "Could not read <format> file <path>: <reason>".
[[noreturn]] void invalid(const char* format, const std::string& path, const std::string& reason);

/// Room for what a header announces, made once the file is known to hold it: a whole file may
/// still need more than the memory left, and the failure says how much and for what.
template <class Allocate>
void allocateForFile(const char* format, const std::string& path, double bytes, const std::string& purpose,
                     Allocate&& allocate) {
    Tervalon::allocateFor(fmt::format("Could not read {} file {}", format, path), bytes, purpose, allocate);
}

uint64_t fileSize(const std::string& path);

/// Open3D splits a polygon into triangles by ear clipping, whose time grows with the square
/// of its vertices: one face of a million vertices took more than an hour. The sum of k (k - 3)
/// over the faces of k vertices (none for triangles) is bounded; quads, pentagons and hexagons
/// of meshes of tens of millions of faces stay well within it, and the bound is reached in
/// about a second.
class PolygonBudget {
public:
    /// Counts face `face` of `vertices` vertices; the reason to refuse the file once the
    /// faces so far are too large, else empty.
    std::string add(int64_t face, int64_t vertices);

private:
    static constexpr double kMaxWork = double(1 << 28);
    double m_work = 0;
    int64_t m_largest = 0, m_largestFace = 0;
};

/// The cloud our own reader read from `path` (colours in 0 to 1; normals and colours empty
/// when the file has none; a grid when `height` > 1), named for the file; reports the read.
std::unique_ptr<PointCloud> cloudReadByUs(const std::string& path, const char* format,
                                          std::vector<Eigen::Vector3d>&& positions,
                                          std::vector<Eigen::Vector3d>&& normals,
                                          std::vector<Eigen::Vector3d>&& colors, int64_t width = 0,
                                          int64_t height = 0);

/// The mesh our own reader read from `path`, named for the file; reports the read. IOError
/// when it is not a valid mesh.
std::unique_ptr<Mesh> meshReadByUs(const std::string& path, const char* format,
                                   std::vector<Eigen::Vector3d>&& positions,
                                   std::vector<Eigen::Vector3i>&& triangles,
                                   std::vector<Eigen::Vector3d>&& normals, std::vector<Eigen::Vector3d>&& colors);

/// The mesh Open3D's reader reads from `path`, after our checks found `faces` faces in it;
/// reports the read. Open3D gives up on a polygon it cannot split (all its vertices on a
/// line, and many a concave one), keeping the triangles it made before: a file with faces
/// that reads without triangles is refused. `positions` and `normals`, when they hold one
/// vector per vertex, replace the ones Open3D read (an OFF file's, which it reads in single
/// precision).
std::unique_ptr<Mesh> meshReadByOpen3D(const std::string& path, const char* format, int64_t faces,
                                       std::vector<Eigen::Vector3d>&& positions = {},
                                       std::vector<Eigen::Vector3d>&& normals = {});

/// The cloud Open3D's reader reads from `path`, on a grid of `width` x `height` when `height`
/// > 1 and that is its size; reports the read. A file of no points is refused.
std::unique_ptr<PointCloud> cloudReadByOpen3D(const std::string& path, const char* format, int64_t width = 0,
                                              int64_t height = 0);

}  // namespace GeometryReading
}  // namespace Tervalon
