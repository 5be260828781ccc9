#pragma once

#include "platform/data/Data.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tervalon {

/// A set of 3-D points with optional per-point normals and colours (RGB in [0, 1]).
/// A dense cloud also knows the grid it was sampled on (a depth map of width x height,
/// row-major), so neighbouring pixels are neighbouring points.
class PointCloud : public Data {
public:
    PointCloud();
    /// `normals` and `colors` are either empty or as long as `points`; std::invalid_argument
    /// otherwise. width and height are the sampling grid (0, 0 for an unordered cloud).
    PointCloud(std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals,
               std::vector<Eigen::Vector3d> colors, int width = 0, int height = 0,
               std::string name = "");
    PointCloud(const PointCloud& other);
    PointCloud& operator=(const PointCloud& other);
    ~PointCloud() override;

    Kind kind() const override { return POINTSET; }
    std::unique_ptr<Data> cloneData() const override;

    std::vector<Eigen::Vector3d>& points() { return m_points; }
    const std::vector<Eigen::Vector3d>& points() const { return m_points; }
    std::vector<Eigen::Vector3d>& normals() { return m_normals; }
    const std::vector<Eigen::Vector3d>& normals() const { return m_normals; }
    std::vector<Eigen::Vector3d>& colors() { return m_colors; }
    const std::vector<Eigen::Vector3d>& colors() const { return m_colors; }

    int size() const { return static_cast<int>(m_points.size()); }
    bool empty() const { return m_points.empty(); }
    bool hasNormals() const { return !m_normals.empty() && m_normals.size() == m_points.size(); }
    bool hasColors() const { return !m_colors.empty() && m_colors.size() == m_points.size(); }

    int width() const { return m_width; }
    int height() const { return m_height; }
    void setDimensions(int width, int height);
    /// True when the points form a width x height grid.
    bool isDense() const {
        return m_width > 0 && m_height > 0 && size_t(m_width) * size_t(m_height) == m_points.size();
    }

    /// Replaces the points. Normals and colours of another length no longer fit and are
    /// dropped; a grid that no longer fits is reset to (0, 0).
    void setPoints(std::vector<Eigen::Vector3d> points);
    /// Empty, or as long as the points; std::invalid_argument otherwise.
    void setNormals(std::vector<Eigen::Vector3d> normals);
    void setColors(std::vector<Eigen::Vector3d> colors);
    /// Removes points, normals, colours and the grid.
    void clear();

private:
    std::vector<Eigen::Vector3d> m_points;
    std::vector<Eigen::Vector3d> m_normals;
    std::vector<Eigen::Vector3d> m_colors;
    int m_width = 0;
    int m_height = 0;
};

}  // namespace Tervalon
