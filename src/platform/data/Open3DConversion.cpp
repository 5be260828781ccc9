/*
 * Converts point clouds and triangle meshes between this program's types and Open3D's geometry, in
 * both directions. Attribute vectors are copied, or moved by the rvalue overloads, and an optional
 * attribute crosses over only when it has one entry per point, vertex or face. Textures pass
 * through two local helpers that copy pixel rows between a cv::Mat and Open3D's packed image
 * buffer. estimateNormals runs Open3D's estimator on a centred copy of the points and keeps only
 * the resulting normals.
 */
#include "platform/data/Open3DConversion.h"

#include <opencv2/core.hpp>

#include <cstring>

namespace Tervalon {

std::shared_ptr<open3d::geometry::PointCloud> toOpen3D(const PointCloud& cloud) {
    auto result = std::make_shared<open3d::geometry::PointCloud>();
    result->points_ = cloud.points();
    if (cloud.hasNormals()) result->normals_ = cloud.normals();
    if (cloud.hasColors()) result->colors_ = cloud.colors();
    return result;
}

std::unique_ptr<PointCloud> fromOpen3D(const open3d::geometry::PointCloud& cloud) {
    auto result = std::make_unique<PointCloud>();
    result->points() = cloud.points_;
    if (cloud.HasNormals()) result->normals() = cloud.normals_;
    if (cloud.HasColors()) result->colors() = cloud.colors_;
    return result;
}

// Normals and colours are moved before the points because HasNormals and HasColors compare their
// length with the points; moving the points first would leave those tests looking at a moved-from
// vector.
std::unique_ptr<PointCloud> fromOpen3D(open3d::geometry::PointCloud&& cloud) {
    auto result = std::make_unique<PointCloud>();
    if (cloud.HasNormals()) result->normals() = std::move(cloud.normals_);
    if (cloud.HasColors()) result->colors() = std::move(cloud.colors_);
    result->points() = std::move(cloud.points_);
    return result;
}

namespace {

// Copies row by row because a cv::Mat row may be padded beyond cols x channels bytes while
// Open3D's buffer is packed: a 4 x 2 RGB texture gives rowBytes 12 and 24 bytes in all. Assumes
// 8-bit samples to match Prepare's 1 byte per channel.
open3d::geometry::Image toOpen3DImage(const cv::Mat& texture) {
    open3d::geometry::Image image;
    image.Prepare(texture.cols, texture.rows, texture.channels(), 1);
    const size_t rowBytes = size_t(texture.cols) * size_t(texture.channels());
    for (int y = 0; y < texture.rows; ++y)
        std::memcpy(image.data_.data() + size_t(y) * rowBytes, texture.ptr(y), rowBytes);
    return image;
}

// Returns an empty Mat for anything but 8-bit images of 1 to 4 channels, so callers can skip
// textures a Mesh cannot hold.
cv::Mat fromOpen3DImage(const open3d::geometry::Image& image) {
    if (image.IsEmpty() || image.bytes_per_channel_ != 1 || image.num_of_channels_ < 1 ||
        image.num_of_channels_ > 4)
        return {};
    cv::Mat texture(image.height_, image.width_, CV_8UC(image.num_of_channels_));
    const size_t rowBytes = size_t(image.BytesPerLine());
    for (int y = 0; y < image.height_; ++y)
        std::memcpy(texture.ptr(y), image.data_.data() + size_t(y) * rowBytes, rowBytes);
    return texture;
}

}  // namespace

std::shared_ptr<open3d::geometry::TriangleMesh> toOpen3D(const Mesh& mesh) {
    auto result = std::make_shared<open3d::geometry::TriangleMesh>();
    result->vertices_ = mesh.vertices();
    result->triangles_ = mesh.faces();
    if (mesh.hasVertexNormals()) result->vertex_normals_ = mesh.vertexNormals();
    if (mesh.hasVertexColors()) result->vertex_colors_ = mesh.vertexColors();
    if (mesh.hasFaceNormals()) result->triangle_normals_ = mesh.faceNormals();
    if (mesh.hasTriangleUVs()) result->triangle_uvs_ = mesh.triangleUVs();
    if (mesh.hasTexture()) {
        result->textures_.push_back(toOpen3DImage(mesh.texture()));
        // Every face gets material id 0, so all faces use this single texture.
        result->triangle_material_ids_.assign(mesh.faces().size(), 0);
    }
    return result;
}

std::unique_ptr<Mesh> fromOpen3D(const open3d::geometry::TriangleMesh& mesh) {
    auto result = std::make_unique<Mesh>();
    result->vertices() = mesh.vertices_;
    result->faces() = mesh.triangles_;
    if (mesh.HasVertexNormals()) result->vertexNormals() = mesh.vertex_normals_;
    if (mesh.HasVertexColors()) result->vertexColors() = mesh.vertex_colors_;
    if (mesh.HasTriangleNormals()) result->faceNormals() = mesh.triangle_normals_;
    if (mesh.HasTriangleUvs()) result->triangleUVs() = mesh.triangle_uvs_;
    // The first texture that converts wins; an image that does not convert is skipped rather than
    // ending the search.
    for (const auto& texture : mesh.textures_) {
        cv::Mat converted = fromOpen3DImage(texture);
        if (!converted.empty()) {
            result->texture() = converted;
            break;
        }
    }
    return result;
}

std::unique_ptr<Mesh> fromOpen3D(open3d::geometry::TriangleMesh&& mesh) {
    auto result = std::make_unique<Mesh>();
    if (mesh.HasVertexNormals()) result->vertexNormals() = std::move(mesh.vertex_normals_);
    if (mesh.HasVertexColors()) result->vertexColors() = std::move(mesh.vertex_colors_);
    if (mesh.HasTriangleNormals()) result->faceNormals() = std::move(mesh.triangle_normals_);
    if (mesh.HasTriangleUvs()) result->triangleUVs() = std::move(mesh.triangle_uvs_);
    for (const auto& texture : mesh.textures_) {
        cv::Mat converted = fromOpen3DImage(texture);
        if (!converted.empty()) {
            result->texture() = converted;
            break;
        }
    }
    // Last: the tests above read the vertices and triangles.
    result->vertices() = std::move(mesh.vertices_);
    result->faces() = std::move(mesh.triangles_);
    return result;
}

// Moving all points by the same vector leaves normal directions unchanged, so the normals found
// for the centred copy apply to the original points in the same order; two points at x =
// 500000.000 and 500000.001 end up at x = -0.0005 and +0.0005.
void estimateNormals(open3d::geometry::PointCloud& cloud, const open3d::geometry::KDTreeSearchParam& search) {
    open3d::geometry::PointCloud local;
    if (!cloud.points_.empty()) {
        const Eigen::Vector3d centre = 0.5 * (cloud.GetMinBound() + cloud.GetMaxBound());
        local.points_.reserve(cloud.points_.size());
        for (const Eigen::Vector3d& p : cloud.points_) local.points_.push_back(p - centre);
    }
    local.EstimateNormals(search);
    // Only the normals come back; the cloud's points and colours are untouched, and the copy
    // started without normals, so earlier normals play no part in the estimate.
    cloud.normals_ = std::move(local.normals_);
}

}  // namespace Tervalon
