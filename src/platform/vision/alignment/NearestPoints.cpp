#include "platform/vision/alignment/NearestPoints.h"

#include "platform/core/Interruption.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace Tervalon::Registration {

namespace {
constexpr int kLeafSize = 24;
constexpr int kPointsBetweenChecks = 1 << 16;
/// Deeper than any tree of 2^31 points split in halves down to leaves of kLeafSize.
constexpr int kMaxDepth = 64;

/// Squared distance from the query to a box (0 inside). Local to this file, so that the
/// search inlines it: called through the library's symbol table it cost a fifth of ICP.
inline double boxSquaredDistance(const Eigen::Vector3d& low, const Eigen::Vector3d& high,
                                 const Eigen::Vector3d& query) {
    return ((low - query).cwiseMax(query - high)).cwiseMax(0.0).squaredNorm();
}
}  // namespace

NearestPoints::NearestPoints(const std::vector<Eigen::Vector3d>& points) {
    const int n = static_cast<int>(points.size());
    std::vector<Entry> entries(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) entries[i] = {points[i], i};
    nodes_.reserve(2 * static_cast<size_t>(n / kLeafSize) + 2);
    if (n > 0) build(entries, 0, n);
    points_.resize(n);
    index_.resize(n);
    position_.resize(n);
    for (int i = 0; i < n; ++i) {
        points_[i] = entries[i].point;
        index_[i] = entries[i].index;
        position_[entries[i].index] = i;
    }
}

int NearestPoints::build(std::vector<Entry>& entries, int begin, int end) {
    const int id = static_cast<int>(nodes_.size());
    nodes_.emplace_back();
    Eigen::Vector3d low = entries[begin].point, high = low;
    for (int i = begin + 1; i < end; ++i) {
        low = low.cwiseMin(entries[i].point);
        high = high.cwiseMax(entries[i].point);
    }
    {
        Node& node = nodes_[id];
        node.begin = begin;
        node.end = end;
        node.low = low;
        node.high = high;
    }
    int axis;
    if (end - begin <= kLeafSize || (high - low).maxCoeff(&axis) <= 0.0) return id;  // all in one place: a leaf
    // Millions of points take seconds: a Ctrl-C is seen before each large node is split.
    if (end - begin >= kPointsBetweenChecks) Interruption::check();
    const int middle = begin + (end - begin) / 2;
    std::nth_element(entries.begin() + begin, entries.begin() + middle, entries.begin() + end,
                     [axis](const Entry& a, const Entry& b) { return a.point[axis] < b.point[axis]; });
    const int left = build(entries, begin, middle);
    const int right = build(entries, middle, end);
    nodes_[id].left = left;
    nodes_[id].right = right;
    return id;
}

int NearestPoints::nearest(const Eigen::Vector3d& query, int guess, double& squared) const {
    int best = -1;
    double bestSquared = std::numeric_limits<double>::infinity();
    if (guess >= 0 && guess < static_cast<int>(position_.size())) {
        best = position_[guess];
        bestSquared = (points_[best] - query).squaredNorm();
    }
    if (!nodes_.empty() && boxSquaredDistance(nodes_[0].low, nodes_[0].high, query) < bestSquared)
        search(query, best, bestSquared);
    squared = bestSquared;
    return best < 0 ? -1 : index_[best];
}

void NearestPoints::search(const Eigen::Vector3d& query, int& bestOut, double& bestSquaredOut) const {
    // Kept in registers: through the references every point of a leaf stored and loaded them.
    int best = bestOut;
    double bestSquared = bestSquaredOut;
    // Depth first, the nearer box first; a box no nearer than the best point so far holds
    // nothing nearer. The farther box waits on the stack with its distance, which is compared
    // with the best once the nearer one is done. Among points equally near, the first one
    // met in this order is kept.
    struct Pending {
        int node;
        double bound;
    };
    Pending stack[kMaxDepth];
    int pending = 0;
    int id = 0;
    for (;;) {
        const Node& node = nodes_[id];
        if (node.left < 0) {
            for (int i = node.begin; i < node.end; ++i) {
                const double d = (points_[i] - query).squaredNorm();
                if (d < bestSquared) {
                    bestSquared = d;
                    best = i;
                }
            }
        } else {
            int first = node.left, second = node.right;
            double firstBound = boxSquaredDistance(nodes_[first].low, nodes_[first].high, query);
            double secondBound = boxSquaredDistance(nodes_[second].low, nodes_[second].high, query);
            if (secondBound < firstBound) {
                std::swap(first, second);
                std::swap(firstBound, secondBound);
            }
            if (secondBound < bestSquared) stack[pending++] = {second, secondBound};
            if (firstBound < bestSquared) {
                id = first;
                continue;
            }
        }
        // The next box still waiting that may hold a nearer point.
        while (pending > 0 && !(stack[pending - 1].bound < bestSquared)) --pending;
        if (pending == 0) break;
        id = stack[--pending].node;
    }
    bestOut = best;
    bestSquaredOut = bestSquared;
}

}  // namespace Tervalon::Registration
