/*
 * Bakes a mesh's vertex colours into a texture atlas. createCompatible only checks that the input
 * is one mesh with faces and vertex colours; run checks again, then lays the faces out two to a
 * square cell on a near-square grid. Each face's pixels are filled from an affine map of its three
 * vertex colours, and pixels of no face are then dilated from their covered neighbours. The result
 * is a copy of the mesh with per-corner UVs and the texture attached; the input mesh is not
 * changed.
 */
#include "platform/vision/reconstruction/MeshColorToTextureAlgorithm.h"

#include "platform/core/Log.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"

#include <Eigen/LU>
#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Tervalon {

namespace {

constexpr const char* kName = "Texture mapping";
// Chart corners keep this far (pixels) from their cell's border and half this far from the
// cell's diagonal, so that the pixels bilinear sampling reads around a chart all belong to it.
constexpr double kBorder = 1.5;
constexpr double kDiagonalGap = 4.0;

/// The three corners of chart `half` (0: above the diagonal, 1: below) of a cell, in pixels
/// relative to the cell's top-left corner.
std::array<Eigen::Vector2d, 3> chartCorners(int half, double cell) {
    // Example for cell 16: chart 0 is (1.5, 1.5), (12.5, 1.5), (1.5, 12.5) and chart 1 is (14.5,
    // 14.5), (3.5, 14.5), (14.5, 3.5), so the hypotenuses lie at x + y = 14 and 18, two units on
    // either side of the cell diagonal x + y = 16.
    const double m = kBorder, d = 0.5 * kDiagonalGap;
    if (half == 0) return {Eigen::Vector2d(m, m), Eigen::Vector2d(cell - m - d, m), Eigen::Vector2d(m, cell - m - d)};
    return {Eigen::Vector2d(cell - m, cell - m), Eigen::Vector2d(m + d, cell - m), Eigen::Vector2d(cell - m, m + d)};
}

}  // namespace

MeshColorToTextureAlgorithm::MeshColorToTextureAlgorithm(const Mesh* mesh) : Algorithm(1), m_mesh(mesh) {}

MeshColorToTextureAlgorithm::~MeshColorToTextureAlgorithm() = default;

// With a null `algorithm` this only tests the input; otherwise the caller receives a new instance
// that borrows the mesh.
bool MeshColorToTextureAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.size() != 1) return refuse(fmt::format("one mesh is needed, got {} inputs", data.size()));
    const auto* mesh = dynamic_cast<const Mesh*>(data.get(0));
    if (!mesh) return refuse("the input is not a mesh");
    if (mesh->faces().empty()) return refuse("the mesh has no faces");
    if (!mesh->hasVertexColors()) return refuse("the mesh has no vertex colours");
    if (algorithm) *algorithm = new MeshColorToTextureAlgorithm(mesh);
    return true;
}

std::string MeshColorToTextureAlgorithm::runName() const { return kName; }

int MeshColorToTextureAlgorithm::run() {
    if (!m_mesh) {
        return fail(IncompleteInput, "no mesh given");
    }
    // The mesh is borrowed, so its consistency and contents are checked again when the run starts,
    // not only at creation.
    const std::string invalid = m_mesh->validationError();
    if (!invalid.empty()) {
        return fail(InvalidInput, fmt::format("the mesh is inconsistent: {}", invalid));
    }
    if (m_mesh->faces().empty() || !m_mesh->hasVertexColors()) {
        return fail(InvalidInput, "the mesh needs faces and vertex colours");
    }

    const size_t faces = m_mesh->faces().size();
    // Example: 5 faces need 3 cells, so 2 columns and 2 rows, and cell = min(16, 8192 / 2) = 16,
    // giving a 32 by 32 texture. Cells drop below 6 pixels once a side needs 1366 or more cells,
    // since 8192 / 1366 truncates to 5.
    const size_t cells = (faces + 1) / 2;
    const int columns = int(std::ceil(std::sqrt(double(cells))));
    const int rows = int((cells + size_t(columns) - 1) / size_t(columns));
    const int cell = std::min(kCellSize, kMaximumTextureSize / std::max(columns, rows));
    if (cell < kMinimumCellSize) {
        return fail(InvalidInput, fmt::format("{} faces do not fit a texture of {} pixels a side",
                                              faces, kMaximumTextureSize));
    }
    const int width = columns * cell, height = rows * cell;
    cv::Mat texture(height, width, CV_8UC3, cv::Scalar::all(0));
    cv::Mat covered(height, width, CV_8U, cv::Scalar(0));
    std::vector<Eigen::Vector2d> uvs(3 * faces);

    // Clamps to [0, 1] and rounds to the nearest byte; NaN and infinities become 0, and 0.5
    // becomes 128.
    auto toByte = [](double value) {
        return cv::saturate_cast<uint8_t>(
            std::lround(255.0 * std::clamp(std::isfinite(value) ? value : 0.0, 0.0, 1.0)));
    };
    for (size_t f = 0; f < faces; ++f) {
        // Face f takes half f % 2 of cell f / 2, and cells fill the grid row by row.
        const int index = int(f / 2), half = int(f % 2);
        const Eigen::Vector2d origin(double(index % columns * cell), double(index / columns * cell));
        const auto corners = chartCorners(half, cell);
        const Eigen::Vector3i& face = m_mesh->faces()[f];
        Eigen::Matrix3d colors;  // one colour per column
        for (int k = 0; k < 3; ++k) {
            colors.col(k) = m_mesh->vertexColors()[face[k]];
            const Eigen::Vector2d pixel = origin + corners[k];
            // Corners are continuous pixel positions, so (1.5, 1.5) is the centre of pixel (1, 1)
            // and maps to its UV centre.
            uvs[3 * f + k] = Eigen::Vector2d(pixel.x() / width, pixel.y() / height);
        }
        // Barycentric coordinates of a point in the chart, extended linearly beyond it.
        Eigen::Matrix3d toChart;
        // Columns are the corners as (x, y, 1), so the inverse turns a point into barycentric
        // weights, and colors times it gives an affine colour map. The corners are never
        // collinear: even at cell 6 they are (1.5, 1.5), (2.5, 1.5) and (1.5, 2.5).
        toChart << corners[0].x(), corners[1].x(), corners[2].x(), corners[0].y(), corners[1].y(), corners[2].y(), 1, 1,
            1;
        const Eigen::Matrix3d colorAt = colors * toChart.inverse();
        // Pixels above the diagonal belong to the first chart, the others to the second.
        for (int y = 0; y < cell; ++y)
            for (int x = 0; x < cell; ++x) {
                const double cx = x + 0.5, cy = y + 0.5;
                // Pixel centres are half-integers, so cx + cy is a whole number; a pixel with cx +
                // cy equal to cell, such as (7, 8) in a 16-pixel cell, goes to the second chart.
                if ((cx + cy < cell) != (half == 0)) continue;
                const Eigen::Vector3d color = colorAt * Eigen::Vector3d(cx, cy, 1.0);
                const int px = int(origin.x()) + x, py = int(origin.y()) + y;
                texture.at<cv::Vec3b>(py, px) = cv::Vec3b(toByte(color[0]), toByte(color[1]), toByte(color[2]));
                covered.at<uint8_t>(py, px) = 1;
            }
    }

    // Pixels of no chart (the unused cells at the end) take the mean of covered neighbours,
    // ring by ring, so filtered lookups near the charts see no black.
    std::vector<cv::Point> empty;
    // Only pixels that no chart claimed are listed: the second half of the last cell when the face
    // count is odd, and any cells past the last face.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (!covered.at<uint8_t>(y, x)) empty.emplace_back(x, y);
    // Each round reads only pixels covered before it and writes its averages afterwards, so a ring
    // is filled from the previous ring alone. The loop stops when nothing is left or when no
    // remaining pixel touches a covered one.
    while (!empty.empty()) {
        std::vector<cv::Point> filled, still;
        std::vector<cv::Vec3b> values;
        for (const cv::Point& p : empty) {
            cv::Vec3i sum(0, 0, 0);
            int count = 0;
            for (const cv::Point& step : {cv::Point(1, 0), cv::Point(-1, 0), cv::Point(0, 1), cv::Point(0, -1)}) {
                const cv::Point q = p + step;
                if (q.x < 0 || q.y < 0 || q.x >= width || q.y >= height || !covered.at<uint8_t>(q)) continue;
                sum += cv::Vec3i(texture.at<cv::Vec3b>(q));
                ++count;
            }
            if (count == 0) {
                still.push_back(p);
                continue;
            }
            filled.push_back(p);
            // Integer division truncates the mean, so (10 + 11) / 2 gives 10.
            values.emplace_back(uint8_t(sum[0] / count), uint8_t(sum[1] / count), uint8_t(sum[2] / count));
        }
        if (filled.empty()) break;
        for (size_t i = 0; i < filled.size(); ++i) {
            texture.at<cv::Vec3b>(filled[i]) = values[i];
            covered.at<uint8_t>(filled[i]) = 1;
        }
        empty = std::move(still);
    }

    // The copy carries over the input's data; only the UVs and the texture are added to it.
    auto result = std::unique_ptr<Mesh>(static_cast<Mesh*>(m_mesh->cloneData().release()));
    result->setTriangleUVs(std::move(uvs));
    result->setTexture(texture);
    m_output.add(std::move(result));
    return Success;
}

}  // namespace Tervalon
