// Filters that treat each point on its own: viewing angle, noise, normal inversion and
// normalisation.

#include "platform/data/PointCloud.h"
#include "platform/vision/filtering/PointCloudFilters.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace Tervalon::Filtering {

CloudContents viewingAngleFilter(const PointCloud& cloud, const Settings& s) {
    // The angle between a point's normal and the direction from the point to the camera:
    // a surface facing the camera sees it at 0 degrees. A point whose normal is unknown
    // (or which sits at the camera) cannot be judged and stays.
    if (!cloud.hasNormals()) return copyOf(cloud);
    const double minCosine = std::cos(std::clamp(s.maxViewingAngle, 0.0, 180.0) * M_PI / 180.0);
    std::vector<bool> keep(cloud.points().size());
    for (size_t i = 0; i < keep.size(); ++i) {
        const Eigen::Vector3d& p = cloud.points()[i];
        const Eigen::Vector3d& n = cloud.normals()[i];
        if (!p.allFinite()) continue;
        const double lengths = p.norm() * n.norm();
        keep[i] = !(n.allFinite() && lengths > 0.0) || n.dot(-p) / lengths >= minCosine;
    }
    return keepPoints(cloud, keep);
}

CloudContents additiveNoise(const PointCloud& cloud, const Settings& s) {
    CloudContents contents = copyOf(cloud);
    std::mt19937_64 random(seedFor(0xA0, 0));
    std::normal_distribution<double> noise(0.0, s.noiseStandardDeviation);
    const bool alongNormals = s.addNoiseInNormalDirection && cloud.hasNormals();
    for (size_t i = 0; i < contents.points.size(); ++i) {
        Eigen::Vector3d& p = contents.points[i];
        if (!p.allFinite() || s.noiseStandardDeviation == 0.0) continue;
        const Eigen::Vector3d n = alongNormals ? cloud.normals()[i] : Eigen::Vector3d::Zero();
        if (n.allFinite() && !n.isZero())
            p += noise(random) * n.normalized();
        else
            p += Eigen::Vector3d(noise(random), noise(random), noise(random));
        // A spread near the largest double throws points past it: they would come back as
        // infinite positions from a run that succeeded.
        if (!p.allFinite())
            throw FilterError(fmt::format("the noise of standard deviation {} moved point {} beyond the range of "
                                          "numbers",
                                          s.noiseStandardDeviation, i));
    }
    return contents;
}

CloudContents invertNormals(const PointCloud& cloud, const Settings&) {
    CloudContents contents = copyOf(cloud);
    for (Eigen::Vector3d& n : contents.normals) n = -n;
    return contents;
}

std::vector<CloudContents> normalize(const std::vector<const PointCloud*>& clouds, const Settings& s) {
    // Centre: the mean of the finite points. Extent: twice the largest distance from it
    // (sphere mode) or the largest side of the bounding box; the scale divided by the
    // extent is the factor. A cloud without extent (one point, all equal) is only moved.
    std::vector<Eigen::Vector3d> centres(clouds.size(), Eigen::Vector3d::Zero());
    std::vector<double> extents(clouds.size(), 0.0);
    for (size_t c = 0; c < clouds.size(); ++c) {
        const auto& points = clouds[c]->points();
        size_t count = 0;
        Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()), high = -low;
        for (const Eigen::Vector3d& p : points) {
            if (!p.allFinite()) continue;
            centres[c] += p;
            low = low.cwiseMin(p);
            high = high.cwiseMax(p);
            ++count;
        }
        if (count == 0) continue;
        centres[c] /= double(count);
        if (s.useSphereForNormalization) {
            double farthest = 0.0;
            for (const Eigen::Vector3d& p : points)
                if (p.allFinite()) farthest = std::max(farthest, (p - centres[c]).norm());
            extents[c] = 2.0 * farthest;
        } else {
            extents[c] = (high - low).maxCoeff();
        }
    }
    const double largest = *std::max_element(extents.begin(), extents.end());
    std::vector<CloudContents> results;
    for (size_t c = 0; c < clouds.size(); ++c) {
        const double extent = s.normalizationSameScale ? largest : extents[c];
        const double factor = std::isfinite(extent) && extent > 0.0 ? s.normalizationScale / extent : 1.0;
        CloudContents contents = copyOf(*clouds[c]);
        for (Eigen::Vector3d& p : contents.points)
            if (p.allFinite()) p = (p - centres[c]) * factor;
        results.push_back(std::move(contents));
    }
    return results;
}

}  // namespace Tervalon::Filtering
