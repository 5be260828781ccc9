// Filters that look at each point's neighbourhood: normals, denoising, the two outlier
// tests and curvature. Neighbours come from Open3D's k-d tree, searched in parallel.

#include "platform/data/PointCloud.h"
#include "platform/vision/filtering/PointCloudFilters.h"

#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>

namespace Tervalon::Filtering {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const Eigen::Vector3d kInvalid = Eigen::Vector3d::Constant(kNaN);

// Points drawn from a neighbourhood to fit the local plane when denoising, and the
// nearest points in range they are drawn from.
constexpr int kDenoiseSample = 16;
constexpr int kDenoiseCandidates = 64;
// Neighbours (besides the point) a point needs to be moved by denoising.
constexpr int kDenoiseMinNeighbours = 6;
// Steps between grid neighbours that stay on one surface when denoising a dense cloud: no
// longer than this many times the grid spacing at the point along the step's direction.
constexpr double kDenoiseStepFactor = 2.0;

/// Distance from a grid point to its nearer finite neighbour along one grid direction
/// (step 1 along rows or columns); infinity when neither neighbour is finite.
double gridSpacing(const std::vector<Eigen::Vector3d>& points, int width, int height, int x, int y, int dx, int dy) {
    double best = std::numeric_limits<double>::infinity();
    for (int sign : {-1, 1}) {
        const int u = x + sign * dx, v = y + sign * dy;
        if (u < 0 || u >= width || v < 0 || v >= height) continue;
        const Eigen::Vector3d& other = points[size_t(v) * size_t(width) + size_t(u)];
        if (other.allFinite()) best = std::min(best, (other - points[size_t(y) * size_t(width) + size_t(x)]).norm());
    }
    return best;
}

/// The finite points of the window around grid point (x, y) that are joined to it by steps
/// between grid neighbours no longer than the spacing allows: the window reaches across
/// depth edges, and a plane fitted through both sides of one moves the points along it.
void windowSurface(const std::vector<Eigen::Vector3d>& points, int width, int height, int x, int y, int half,
                   std::vector<int>& surface, std::vector<char>& seen) {
    surface.clear();
    double alongRow = gridSpacing(points, width, height, x, y, 1, 0);
    double alongColumn = gridSpacing(points, width, height, x, y, 0, 1);
    if (!std::isfinite(alongRow)) alongRow = alongColumn;
    if (!std::isfinite(alongColumn)) alongColumn = alongRow;
    const int x0 = std::max(0, x - half), x1 = std::min(width - 1, x + half);
    const int y0 = std::max(0, y - half), y1 = std::min(height - 1, y + half);
    const int span = x1 - x0 + 1;
    seen.assign(size_t(span) * size_t(y1 - y0 + 1), 0);
    surface.push_back(y * width + x);
    seen[size_t(y - y0) * size_t(span) + size_t(x - x0)] = 1;
    if (!std::isfinite(alongRow)) return;  // no grid neighbour at all
    const int steps[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (size_t next = 0; next < surface.size(); ++next) {
        const int from = surface[next];
        const int fx = from % width, fy = from / width;
        for (const auto& step : steps) {
            const int u = fx + step[0], v = fy + step[1];
            if (u < x0 || u > x1 || v < y0 || v > y1) continue;
            char& visited = seen[size_t(v - y0) * size_t(span) + size_t(u - x0)];
            if (visited) continue;
            const int j = v * width + u;
            const Eigen::Vector3d& p = points[size_t(j)];
            if (!p.allFinite()) continue;
            const double spacing = step[0] != 0 ? alongRow : alongColumn;
            if ((p - points[size_t(from)]).norm() > kDenoiseStepFactor * spacing) continue;
            visited = 1;
            surface.push_back(j);
        }
    }
}

/// Normals of a dense cloud from its grid: the finite points of the window around each
/// pixel that lie within the distance threshold of it.
std::vector<Eigen::Vector3d> gridNormals(const PointCloud& cloud, int windowSize, double distanceThreshold) {
    const int width = cloud.width(), height = cloud.height();
    const int half = std::max(1, windowSize / 2);
    const auto& points = cloud.points();
    std::vector<Eigen::Vector3d> normals(points.size(), kInvalid);
    const double threshold2 = distanceThreshold * distanceThreshold;
    parallelFor(size_t(height), [&](size_t begin, size_t end) {
        std::vector<int> window;
        for (int y = int(begin); y < int(end); ++y)
            for (int x = 0; x < width; ++x) {
                const size_t i = size_t(y) * size_t(width) + size_t(x);
                const Eigen::Vector3d& p = points[i];
                if (!p.allFinite()) continue;
                window.clear();
                for (int v = std::max(0, y - half); v <= std::min(height - 1, y + half); ++v)
                    for (int u = std::max(0, x - half); u <= std::min(width - 1, x + half); ++u) {
                        const int j = v * width + u;
                        const Eigen::Vector3d& q = points[size_t(j)];
                        if (q.allFinite() && (q - p).squaredNorm() < threshold2) window.push_back(j);
                    }
                Eigen::Vector3d normal;
                if (fitPlane(points, window, normal)) normals[i] = towardsCamera(p, normal);
            }
    });
    return normals;
}

/// Turns a fitted normal to agree with the cloud's own normal at `i` where that is finite,
/// else towards the camera.
Eigen::Vector3d oriented(const PointCloud& cloud, size_t i, const Eigen::Vector3d& normal) {
    if (cloud.hasNormals()) {
        const Eigen::Vector3d& old = cloud.normals()[i];
        if (old.allFinite() && !old.isZero()) return normal.dot(old) < 0.0 ? Eigen::Vector3d(-normal) : normal;
    }
    return towardsCamera(cloud.points()[i], normal);
}

/// Normals from the neighbours within `radius`.
std::vector<Eigen::Vector3d> radiusNormals(const PointCloud& cloud, double radius) {
    const auto& points = cloud.points();
    const NeighbourIndex index(points, finiteIndices(cloud));
    std::vector<Eigen::Vector3d> normals(points.size(), kInvalid);
    parallelFor(index.size(), [&](size_t begin, size_t end) {
        std::vector<int> neighbours;
        std::vector<double> distances;
        for (size_t v = begin; v < end; ++v) {
            index.withinIndexed(index.indexedPoints().col(Eigen::Index(v)), radius, neighbours, distances);
            Eigen::Vector3d normal;
            if (!fitPlane(index.indexedPoints(), neighbours, normal)) continue;
            const size_t i = size_t(index.cloudIndex(int(v)));
            normals[i] = oriented(cloud, i, normal);
        }
    });
    return normals;
}

Eigen::Vector3d heatColour(double value) {
    if (!std::isfinite(value)) return Eigen::Vector3d::Zero();
    const double t = std::clamp((value + 1.0) / 2.0, 0.0, 1.0);
    return {t, 1.0 - std::abs(2.0 * t - 1.0), 1.0 - t};
}

}  // namespace

std::vector<Eigen::Vector3d> nearestNeighbourNormals(const PointCloud& cloud, int neighbours) {
    const auto& points = cloud.points();
    const NeighbourIndex index(points, finiteIndices(cloud));
    std::vector<Eigen::Vector3d> normals(points.size(), kInvalid);
    parallelFor(points.size(), [&](size_t begin, size_t end) {
        std::vector<int> found;
        std::vector<double> distances;
        for (size_t i = begin; i < end; ++i) {
            if (!points[i].allFinite()) continue;
            index.nearest(points[i], neighbours, found, distances);
            Eigen::Vector3d normal;
            if (fitPlane(points, found, normal)) normals[i] = towardsCamera(points[i], normal);
        }
    });
    return normals;
}

CloudContents computeNormals(const PointCloud& cloud, const Settings& s) {
    CloudContents contents = copyOf(cloud);
    if (cloud.isDense() && !s.normalUseNN) {
        contents.normals = gridNormals(cloud, s.normalWindowSize, s.normalDistanceThreshold);
    } else {
        contents.normals = radiusNormals(cloud, s.normalRadius);
    }
    if (s.normalRemovePoints) {
        std::vector<bool> keep(contents.points.size());
        for (size_t i = 0; i < keep.size(); ++i) keep[i] = contents.normals[i].allFinite();
        keepPoints(contents, keep);
    }
    return contents;
}

CloudContents denoise(const PointCloud& cloud, const Settings& s) {
    // The GPU path of dense clouds searches the image window around each pixel; it is kept
    // on the CPU so that `useGPU` chooses the same neighbourhood with or without a GPU.
    CloudContents contents = copyOf(cloud);
    const auto& points = cloud.points();
    const bool byWindow = s.useGPU && cloud.isDense();
    const int width = int(cloud.width()), height = int(cloud.height());
    const int half = s.denoiseWindowSize / 2;
    std::unique_ptr<NeighbourIndex> index;
    if (!byWindow) index = std::make_unique<NeighbourIndex>(points, finiteIndices(cloud));
    parallelFor(points.size(), [&](size_t begin, size_t end) {
        std::vector<int> neighbours;
        std::vector<double> distances;
        std::vector<int> sample;
        std::vector<char> seen;
        for (size_t i = begin; i < end; ++i) {
            if (!points[i].allFinite()) continue;
            if (byWindow) {
                // The point itself among them, as in the radius search.
                windowSurface(points, width, height, int(i % size_t(width)), int(i / size_t(width)), half,
                              neighbours, seen);
            } else {
                index->nearestWithin(points[i], s.denoiseRadius, kDenoiseCandidates, neighbours, distances);
            }
            if (int(neighbours.size()) - 1 < kDenoiseMinNeighbours) continue;
            std::mt19937_64 random(seedFor(0xD3, i));
            const size_t take = std::min(neighbours.size(), size_t(kDenoiseSample));
            for (size_t k = 0; k < take; ++k) {
                std::uniform_int_distribution<size_t> pick(k, neighbours.size() - 1);
                std::swap(neighbours[k], neighbours[pick(random)]);
            }
            sample.assign(neighbours.begin(), neighbours.begin() + std::ptrdiff_t(take));
            Eigen::Vector3d normal, centroid;
            if (!fitPlane(points, sample, normal, &centroid)) continue;
            contents.points[i] = points[i] - (points[i] - centroid).dot(normal) * normal;
        }
    });
    return contents;
}

CloudContents statisticalOutlierRemoval(const PointCloud& cloud, const Settings& s) {
    // The mean distance of each point to its `neighbors` nearest points (itself among
    // them). A point is kept when it does not exceed the mean over all points plus the
    // multiplier times their standard deviation, so a cloud of equal distances (a regular
    // grid, duplicates) keeps every point. Non-finite points take no part.
    const auto& points = cloud.points();
    const std::vector<int> valid = finiteIndices(cloud);
    const NeighbourIndex index(points, valid);
    std::vector<double> meanDistance(valid.size(), 0.0);
    parallelFor(valid.size(), [&](size_t begin, size_t end) {
        std::vector<int> neighbours;
        std::vector<double> distances;
        for (size_t v = begin; v < end; ++v) {
            index.nearest(points[size_t(valid[v])], s.sorNeighbors, neighbours, distances);
            double sum = 0.0;
            for (double d2 : distances) sum += std::sqrt(d2);
            meanDistance[v] = distances.empty() ? 0.0 : sum / double(distances.size());
        }
    });
    std::vector<bool> keep(points.size(), false);
    if (valid.size() >= 1) {
        const double mean = std::accumulate(meanDistance.begin(), meanDistance.end(), 0.0) / double(valid.size());
        double squares = 0.0;
        for (double d : meanDistance) squares += (d - mean) * (d - mean);
        const double deviation = valid.size() > 1 ? std::sqrt(squares / double(valid.size() - 1)) : 0.0;
        const double threshold = mean + s.sorStdDevMultiplier * deviation;
        for (size_t v = 0; v < valid.size(); ++v) keep[size_t(valid[v])] = meanDistance[v] <= threshold;
    }
    return keepPoints(cloud, keep);
}

CloudContents radiusOutlierRemoval(const PointCloud& cloud, const Settings& s) {
    // A point needs `minNeighborsWithinRadius` other points closer than the radius. They
    // can only lie in the 27 cells of side `radius` around the point's own cell, and the
    // count stops as soon as it is reached: no search visits every neighbour in range.
    const auto& points = cloud.points();
    const std::vector<int> valid = finiteIndices(cloud);
    // One byte per point: the chunks of finite points begin anywhere in the cloud, and flags
    // packed into words would be shared by two threads at a chunk's edge.
    std::vector<uint8_t> keep(points.size(), 0);
    const long long needed = s.minNeighborsWithinRadius;
    if (needed == 0) {
        for (int i : valid) keep[size_t(i)] = 1;
        return keepPoints(cloud, keep);
    }
    if (needed >= (long long)valid.size() || !(s.outlierRadius > 0.0)) return keepPoints(cloud, keep);

    const CellGrid grid(points, valid, s.outlierRadius);
    const double radius2 = s.outlierRadius * s.outlierRadius;
    parallelFor(valid.size(), [&](size_t begin, size_t end) {
        for (size_t v = begin; v < end; ++v) {
            const size_t i = size_t(valid[v]);
            const Eigen::Vector3d& p = points[i];
            long long found = -1;  // the point itself is among those it finds
            grid.visitAround(p, [&](int j) {
                if ((points[size_t(j)] - p).squaredNorm() < radius2) ++found;
                return found < needed;
            });
            keep[i] = found >= needed ? 1 : 0;
        }
    });
    return keepPoints(cloud, keep);
}

void principalCurvatures(const PointCloud& cloud, int neighbours, std::vector<Eigen::Vector3d>& directions,
                         std::vector<double>& maxCurvatures, std::vector<Eigen::Vector3d>& normals) {
    // Around each point, in the frame of its tangent plane, the height of the neighbours
    // over the plane is fitted with h = a x^2 + b xy + c y^2 + d x + e y + f. The second
    // fundamental form [2a b; b 2c] then has the principal curvatures as eigenvalues and
    // their directions as eigenvectors.
    const auto& points = cloud.points();
    normals = cloud.hasNormals() ? cloud.normals() : nearestNeighbourNormals(cloud, neighbours);
    directions.assign(points.size(), kInvalid);
    maxCurvatures.assign(points.size(), kNaN);
    const NeighbourIndex index(points, finiteIndices(cloud));
    parallelFor(points.size(), [&](size_t begin, size_t end) {
        std::vector<int> found;
        std::vector<double> distances;
        for (size_t i = begin; i < end; ++i) {
            const Eigen::Vector3d& p = points[i];
            if (!p.allFinite() || !normals[i].allFinite() || normals[i].isZero()) continue;
            index.nearest(p, neighbours, found, distances);
            if (found.size() < 6) continue;
            const Eigen::Vector3d n = normals[i].normalized();
            const Eigen::Vector3d u = n.unitOrthogonal(), v = n.cross(u);
            Eigen::MatrixXd design(found.size(), 6);
            Eigen::VectorXd heights(found.size());
            const double scale = std::sqrt(distances.back()) > 0.0 ? std::sqrt(distances.back()) : 1.0;
            for (size_t k = 0; k < found.size(); ++k) {
                const Eigen::Vector3d d = (points[size_t(found[k])] - p) / scale;
                const double x = d.dot(u), y = d.dot(v);
                design.row(Eigen::Index(k)) << x * x, x * y, y * y, x, y, 1.0;
                heights[Eigen::Index(k)] = d.dot(n);
            }
            const Eigen::VectorXd c = design.colPivHouseholderQr().solve(heights);
            if (!c.allFinite()) continue;
            Eigen::Matrix2d form;
            form << 2.0 * c[0], c[1], c[1], 2.0 * c[2];
            Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(form / scale);
            const Eigen::Vector2d values = solver.eigenvalues();
            const int largest = std::abs(values[1]) >= std::abs(values[0]) ? 1 : 0;
            const Eigen::Vector2d along = solver.eigenvectors().col(largest);
            directions[i] = (along.x() * u + along.y() * v).normalized();
            maxCurvatures[i] = std::abs(values[largest]);
        }
    });
}

std::vector<CloudContents> curvature(const PointCloud& cloud, const Settings& s) {
    std::vector<Eigen::Vector3d> directions, normals;
    std::vector<double> maxCurvatures;
    principalCurvatures(cloud, s.numNeighborsCurvature, directions, maxCurvatures, normals);
    std::vector<CloudContents> results;
    static const char* const axes[] = {" curvature x", " curvature y", " curvature z"};
    for (int axis = 0; axis < 3; ++axis) {
        CloudContents contents = copyOf(cloud);
        contents.normals = normals;
        contents.colors.resize(contents.points.size());
        for (size_t i = 0; i < contents.colors.size(); ++i) contents.colors[i] = heatColour(directions[i][axis]);
        contents.nameSuffix = axes[axis];
        results.push_back(std::move(contents));
    }
    return results;
}

}  // namespace Tervalon::Filtering
