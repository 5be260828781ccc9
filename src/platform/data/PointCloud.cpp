/*
 * Implements PointCloud, keeping normals and colours either empty or one per point through the
 * constructor and setters. Each setter, the assignment and clear emit signalDataChanged; the
 * constructors and setDimensions do not.
 */
#include "platform/data/PointCloud.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace Tervalon {

namespace {
// Empty attributes are allowed; 100 points with 99 normals throw "A point cloud of 100 points
// cannot have 99 normals".
void checkAttribute(const char* what, size_t attributeSize, size_t pointCount) {
    if (attributeSize != 0 && attributeSize != pointCount)
        throw std::invalid_argument(
            fmt::format("A point cloud of {} points cannot have {} {}", pointCount, attributeSize, what));
}
}  // namespace

PointCloud::PointCloud() = default;

PointCloud::PointCloud(std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals,
                       std::vector<Eigen::Vector3d> colors, int width, int height, std::string name)
    : Data(std::move(name)), m_points(std::move(points)) {
    checkAttribute("normals", normals.size(), m_points.size());
    checkAttribute("colors", colors.size(), m_points.size());
    m_normals = std::move(normals);
    m_colors = std::move(colors);
    // The grid is not checked against the point count here; isDense compares them on each call.
    setDimensions(width, height);
}

PointCloud::PointCloud(const PointCloud& other) = default;

PointCloud& PointCloud::operator=(const PointCloud& other) {
    // Self-assignment returns early without signalling.
    if (this == &other) return *this;
    Data::operator=(other);
    m_points = other.m_points;
    m_normals = other.m_normals;
    m_colors = other.m_colors;
    m_width = other.m_width;
    m_height = other.m_height;
    signalDataChanged.emitSignal();
    return *this;
}

PointCloud::~PointCloud() = default;

std::unique_ptr<Data> PointCloud::cloneData() const { return std::make_unique<PointCloud>(*this); }

void PointCloud::setDimensions(int width, int height) {
    // Negative sizes clamp to 0.
    m_width = std::max(0, width);
    m_height = std::max(0, height);
}

void PointCloud::setPoints(std::vector<Eigen::Vector3d> points) {
    // A same-length replacement keeps normals, colours and grid as they were. Otherwise, e.g., a 4
    // x 3 grid of 12 points given 6 points loses its normals, colours and grid, since 4 x 3 no
    // longer equals 6.
    if (points.size() != m_points.size()) {
        m_normals.clear();
        m_colors.clear();
        if (size_t(m_width) * size_t(m_height) != points.size()) m_width = m_height = 0;
    }
    m_points = std::move(points);
    signalDataChanged.emitSignal();
}

void PointCloud::setNormals(std::vector<Eigen::Vector3d> normals) {
    checkAttribute("normals", normals.size(), m_points.size());
    m_normals = std::move(normals);
    signalDataChanged.emitSignal();
}

void PointCloud::setColors(std::vector<Eigen::Vector3d> colors) {
    checkAttribute("colors", colors.size(), m_points.size());
    m_colors = std::move(colors);
    signalDataChanged.emitSignal();
}

// Signals even when the cloud was already empty.
void PointCloud::clear() {
    m_points.clear();
    m_normals.clear();
    m_colors.clear();
    m_width = m_height = 0;
    signalDataChanged.emitSignal();
}

}  // namespace Tervalon
