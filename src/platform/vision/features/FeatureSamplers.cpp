/*
 * Builds the feature samplers by name and implements the non-maximum suppression sampler.
 * NMSSampler reads and writes its single radius through the shared visitParameters list, and its
 * sample() sorts keypoints strongest first, then keeps each one only if no already-kept keypoint
 * lies within the radius. Kept keypoints are indexed on a hash grid of cells at least one radius
 * wide.
 */
#include "platform/vision/features/FeatureSamplers.h"

#include "platform/core/Properties.h"
#include "platform/core/ParameterTable.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <unordered_map>

namespace Tervalon {

FeatureSampler::~FeatureSampler() = default;

NMSSampler::NMSSampler() = default;
// Starts from a fresh base object and takes only the current radius value from `other`.
NMSSampler::NMSSampler(NMSSampler&& other) noexcept : FeatureSampler(), p_radius(other.p_radius.value()) {}
NMSSampler::~NMSSampler() = default;

void NMSSampler::configure(const Properties* properties) { visitParameters(*this, ParameterReader{properties}); }

void NMSSampler::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

std::string NMSSampler::parameterError() const {
    if (std::isnan(p_radius.value())) return "the sampling radius is NaN";
    return {};
}

// Only the relative order of responses matters; the returned list keeps that strongest-first
// order.
std::vector<Keypoint> NMSSampler::sample(const std::vector<Keypoint>& keypoints) const {
    const double radius = p_radius;
    // A NaN radius also fails this test, so it keeps everything here even though parameterError()
    // reports it.
    if (!(radius > 0.0)) return keypoints;

    std::vector<size_t> order(keypoints.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // The stable sort keeps equal responses in input order, so the result does not depend on the
    // sort's tie handling.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return keypoints[a].response > keypoints[b].response; });

    // Cells at least as large as the radius: every kept neighbour closer than the radius
    // lies in the 3x3 block of cells around a keypoint. A floor on the cell size keeps the
    // cell coordinates finite for tiny radii.
    const double cell = std::max(radius, 1e-3);
    // For example, with a radius of 5, x = 12 lands in cell floor(2.4) = 2. The clamp keeps cx ± 1
    // well inside int64.
    auto cellCoordinate = [cell](double v) {
        const double c = std::floor(v / cell);
        return int64_t(std::clamp(c, -1e15, 1e15));
    };
    // A hash collision only adds candidates to a lookup; each candidate is still tested by
    // distance, so the result does not change.
    auto key = [](int64_t cx, int64_t cy) { return uint64_t(cx) * 0x9E3779B97F4A7C15ull ^ uint64_t(cy); };
    std::unordered_map<uint64_t, std::vector<size_t>> grid;
    grid.reserve(keypoints.size());

    const double radiusSquared = radius * radius;
    std::vector<Keypoint> kept;
    for (size_t index : order) {
        const Eigen::Vector2d& p = keypoints[index].location;
        // Keypoints with a non-finite location are dropped, because they have no cell.
        if (!p.allFinite()) continue;
        const int64_t cx = cellCoordinate(p.x()), cy = cellCoordinate(p.y());
        bool suppressed = false;
        for (int64_t dy = -1; dy <= 1 && !suppressed; ++dy)
            for (int64_t dx = -1; dx <= 1 && !suppressed; ++dx) {
                auto it = grid.find(key(cx + dx, cy + dy));
                if (it == grid.end()) continue;
                // The grid stores positions in `kept`, not in `keypoints`.
                for (size_t other : it->second)
                    if ((kept[other].location - p).squaredNorm() < radiusSquared) {
                        suppressed = true;
                        break;
                    }
            }
        if (suppressed) continue;
        // A keypoint is inserted only after it survives, so it is compared against stronger kept
        // keypoints only.
        grid[key(cx, cy)].push_back(kept.size());
        kept.push_back(keypoints[index]);
    }
    return kept;
}

std::unique_ptr<FeatureSampler> createFeatureSampler(const std::string& name) {
    if (name == "Identity") return std::make_unique<IdentitySampler>();
    if (name == "NMS") return std::make_unique<NMSSampler>();
    return nullptr;
}

}  // namespace Tervalon
