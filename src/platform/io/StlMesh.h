#pragma once

#include <Eigen/Core>

#include <optional>
#include <string_view>
#include <vector>

namespace Tervalon {

/// The mesh Open3D's reader makes of an STL file, made here without it: Open3D reads STL
/// through Assimp, whose merging of vertices takes seconds for a million triangles.
///
/// Open3D keeps one vertex per corner of a facet, with the facet's normal as its vertex normal,
/// and merges a corner into an earlier vertex at the same position whose normal differs by at
/// most 1e-5 (a vertex keeps the position and normal of its first corner). It also merges
/// corners up to 1e-5 apart, but only now and then, by the order of a spatial search; so the
/// mesh is made here only where that cannot happen, and otherwise left to Open3D.
namespace StlMesh {

/// One corner of a facet: its position and the facet's normal, in single precision, as the
/// file holds them (binary) or as Open3D reads them (ASCII).
struct Corner {
    float position[3];
    float normal[3];
};

/// A number of an ASCII STL file as Open3D reads it: the digits before the point and up to 15
/// after it are each rounded to single precision and added, and a power of ten rounded to
/// single precision multiplies the sum, which is not always the nearest float to the number.
/// Empty for words Open3D reads otherwise (NaN, infinity, a comma, more than 18 digits before
/// the point, anything after the number) and for results out of the range of normal floats.
std::optional<float> parseNumber(std::string_view word);

struct Joined {
    std::vector<Eigen::Vector3d> positions;
    std::vector<Eigen::Vector3d> normals;
    std::vector<Eigen::Vector3i> triangles;
};

/// The vertices (in the order of their first corners), vertex normals and triangles Open3D
/// makes of `corners`, three per facet. Empty when Open3D's result is not certain: a normal
/// that is not finite (a NaN compares as equal to any normal), a corner whose normal is about
/// 1e-5 from that of an earlier vertex at its position, or close to two of them, and distinct
/// positions within a few times 1e-5 of each other.
std::optional<Joined> join(const std::vector<Corner>& corners);

}  // namespace StlMesh
}  // namespace Tervalon
