/*
 * Turns what a format's checks found into the Mesh or PointCloud handed to callers, either from
 * vectors our own readers filled or by running Open3D's reader on the file, and refuses a bad file
 * with an IOError that names it. Every path ends in `finished`, which validates a mesh, names the
 * geometry after the file's stem and reports who read it, in that order. The Open3D paths run
 * under QuietOpen3D, then put back the double-precision positions and normals our checks read when
 * their counts match. PolygonBudget is fed face by face while a file is checked, so a file is
 * refused before Open3D starts splitting its polygons.
 */
#include "platform/io/GeometryReading.h"

#include "platform/bindings/Errors.h"
#include "platform/data/Open3DConversion.h"
#include "platform/io/QuietOpen3D.h"
#include "platform/io/ReadBy.h"

#include <open3d/io/PointCloudIO.h>
#include <open3d/io/TriangleMeshIO.h>

#include <filesystem>
#include <type_traits>

namespace fs = std::filesystem;

namespace Tervalon::GeometryReading {

using PyBridgeTools::IOError;

void invalid(const char* format, const std::string& path, const std::string& reason) {
    throw IOError(fmt::format("Could not read {} file {}: {}", format, path, reason));
}

uint64_t fileSize(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    // A missing or unreadable file becomes an IOError carrying the system's message.
    if (ec) throw IOError(fmt::format("Could not read {}: {}", path, ec.message()));
    return size;
}

std::string PolygonBudget::add(int64_t face, int64_t vertices) {
    // The strict comparison keeps the first of equally large faces; the message names the largest
    // face so far, which need not be the one that tips the sum.
    if (vertices > m_largest) m_largest = vertices, m_largestFace = face;
    // A triangle adds 0, a quad 4 and a hexagon 18 against a bound of 2^28, about 268 million; one
    // face of 20000 vertices adds 20000 x 19997, about 400 million, and is refused on its own.
    m_work += double(vertices) * double(vertices - 3);
    // The sum only grows, so once it passes the bound every later call refuses too.
    if (m_work <= kMaxWork) return {};
    return fmt::format("its polygons are too large to be split into triangles (face {} has {} vertices)",
                       m_largestFace, m_largest);
}

namespace {

/// The data read, named after the file, once the log says who read it; a mesh must hold
/// together first.
template <class Geometry>
std::unique_ptr<Geometry> finished(std::unique_ptr<Geometry> read, const std::string& path, const char* format,
                                   ReadBy by) {
    if constexpr (std::is_same_v<Geometry, Mesh>) {
        const std::string error = read->validationError();
        // Checked before naming and reporting, so a mesh that does not hold together is never
        // logged as read.
        if (!error.empty()) throw IOError(fmt::format("Invalid mesh in {}: {}", path, error));
    }
    read->setName(fs::path(path).stem().string());
    reportReader(path, format, by);
    return read;
}

}  // namespace

std::unique_ptr<PointCloud> cloudReadByUs(const std::string& path, const char* format,
                                          std::vector<Eigen::Vector3d>&& positions,
                                          std::vector<Eigen::Vector3d>&& normals,
                                          std::vector<Eigen::Vector3d>&& colors, int64_t width, int64_t height) {
    auto cloud = std::make_unique<PointCloud>();
    cloud->points() = std::move(positions);
    if (!normals.empty()) cloud->normals() = std::move(normals);
    if (!colors.empty()) cloud->colors() = std::move(colors);
    // A height of 0 or 1 leaves the cloud an unorganised list.
    if (height > 1) cloud->setDimensions(int(width), int(height));
    return finished(std::move(cloud), path, format, ReadBy::Ours);
}

std::unique_ptr<Mesh> meshReadByUs(const std::string& path, const char* format,
                                   std::vector<Eigen::Vector3d>&& positions,
                                   std::vector<Eigen::Vector3i>&& triangles,
                                   std::vector<Eigen::Vector3d>&& normals, std::vector<Eigen::Vector3d>&& colors) {
    auto mesh = std::make_unique<Mesh>();
    mesh->vertices() = std::move(positions);
    mesh->faces() = std::move(triangles);
    if (!normals.empty()) mesh->vertexNormals() = std::move(normals);
    if (!colors.empty()) mesh->vertexColors() = std::move(colors);
    return finished(std::move(mesh), path, format, ReadBy::Ours);
}

std::unique_ptr<Mesh> meshReadByOpen3D(const std::string& path, const char* format, int64_t faces,
                                       std::vector<Eigen::Vector3d>&& positions,
                                       std::vector<Eigen::Vector3d>&& normals) {
    QuietOpen3D quiet;
    open3d::geometry::TriangleMesh mesh;
    const bool read = open3d::io::ReadTriangleMesh(path, mesh);
    // Without the check, the faces would be lost without a word, and a PLY mesh would read
    // as a point cloud.
    if (faces > 0 && (!read || !mesh.HasTriangles()))
        throw IOError(fmt::format("Could not read mesh file {}: its faces could not be split into triangles", path));
    // Reached only by a file without faces that Open3D could not read.
    if (!read) throw IOError(fmt::format("Could not read mesh file {}", path));
    std::unique_ptr<Mesh> converted = fromOpen3D(std::move(mesh));
    // Positions replace Open3D's only when there is one per vertex it made: the empty defaults
    // leave its own, and a count that differs (8 positions checked, 6 vertices read) keeps its
    // single-precision values.
    if (positions.size() == converted->vertices().size()) converted->vertices() = std::move(positions);
    // Normals also need Open3D to have read some, so a file read without normals gains none here.
    if (normals.size() == converted->vertices().size() && converted->hasVertexNormals())
        converted->vertexNormals() = std::move(normals);
    return finished(std::move(converted), path, format, ReadBy::Open3D);
}

std::unique_ptr<PointCloud> cloudReadByOpen3D(const std::string& path, const char* format, int64_t width,
                                              int64_t height) {
    QuietOpen3D quiet;
    open3d::geometry::PointCloud cloud;
    if (!open3d::io::ReadPointCloud(path, cloud))
        throw IOError(fmt::format("Could not read point cloud file {}", path));
    // Open3D skips lines it cannot parse: a file of text that is no point cloud reads as an
    // empty one. No empty cloud is ever saved, so none is a valid read either.
    if (cloud.points_.empty()) throw IOError(fmt::format("No points could be read from {}", path));
    std::unique_ptr<PointCloud> converted = fromOpen3D(std::move(cloud));
    // The grid applies only when it matches the points read: a 640 x 480 header with 307200 points
    // gets it, fewer points leave a flat list.
    if (height > 1 && width * height == int64_t(converted->size())) converted->setDimensions(int(width), int(height));
    return finished(std::move(converted), path, format, ReadBy::Open3D);
}

}  // namespace Tervalon::GeometryReading
