#include "platform/vision/alignment/NearestPoints.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace Tervalon::Registration {

namespace {
constexpr int kLeafSize = 8;
}

NearestPoints::NearestPoints(const std::vector<Eigen::Vector3d>& points) {
    const int n = static_cast<int>(points.size());
    index_.resize(n);
    std::iota(index_.begin(), index_.end(), 0);
    points_ = points;
    nodes_.reserve(2 * static_cast<size_t>(n / kLeafSize) + 2);
    if (n > 0) build(0, n);
    position_.resize(n);
    for (int i = 0; i < n; ++i) {
        points_[i] = points[index_[i]];
        position_[index_[i]] = i;
    }
}

int NearestPoints::build(int begin, int end) {
    const int id = static_cast<int>(nodes_.size());
    nodes_.emplace_back();
    nodes_[id].begin = begin;
    nodes_[id].end = end;
    if (end - begin <= kLeafSize) return id;
    // Until the build ends, points_ is still in input order.
    Eigen::Vector3d low = points_[index_[begin]], high = low;
    for (int i = begin + 1; i < end; ++i) {
        low = low.cwiseMin(points_[index_[i]]);
        high = high.cwiseMax(points_[index_[i]]);
    }
    int axis;
    if ((high - low).maxCoeff(&axis) <= 0.0) return id;  // all in one place: a leaf, however many
    const int middle = begin + (end - begin) / 2;
    std::nth_element(index_.begin() + begin, index_.begin() + middle, index_.begin() + end,
                     [&](int a, int b) { return points_[a][axis] < points_[b][axis]; });
    const double split = points_[index_[middle]][axis];
    const int left = build(begin, middle);
    const int right = build(middle, end);
    Node& node = nodes_[id];
    node.axis = axis;
    node.split = split;
    node.left = left;
    node.right = right;
    return id;
}

int NearestPoints::nearest(const Eigen::Vector3d& query, int guess, double& squared) const {
    int best = -1;
    double bestSquared = std::numeric_limits<double>::infinity();
    if (guess >= 0 && guess < static_cast<int>(position_.size())) {
        best = position_[guess];
        bestSquared = (points_[best] - query).squaredNorm();
    }
    if (!nodes_.empty()) search(0, query, best, bestSquared);
    squared = bestSquared;
    return best < 0 ? -1 : index_[best];
}

void NearestPoints::search(int id, const Eigen::Vector3d& query, int& best, double& bestSquared) const {
    const Node& node = nodes_[id];
    if (node.axis < 0) {
        for (int i = node.begin; i < node.end; ++i) {
            const double d = (points_[i] - query).squaredNorm();
            if (d < bestSquared) {
                bestSquared = d;
                best = i;
            }
        }
        return;
    }
    const double offset = query[node.axis] - node.split;
    const int nearSide = offset < 0.0 ? node.left : node.right;
    const int farSide = offset < 0.0 ? node.right : node.left;
    search(nearSide, query, best, bestSquared);
    if (offset * offset < bestSquared) search(farSide, query, best, bestSquared);
}

}  // namespace Tervalon::Registration
