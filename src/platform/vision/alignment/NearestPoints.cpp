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
    cells_.reserve(nodes_.capacity());
    const double infinity = std::numeric_limits<double>::infinity();
    if (n > 0) build(entries, 0, n, {Eigen::Vector3d::Constant(-infinity), Eigen::Vector3d::Constant(infinity)});
    points_.resize(n);
    index_.resize(n);
    position_.resize(n);
    for (int i = 0; i < n; ++i) {
        points_[i] = entries[i].point;
        index_[i] = entries[i].index;
        position_[entries[i].index] = i;
    }
    leafOf_.resize(n);
    for (size_t id = 0; id < nodes_.size(); ++id)
        if (nodes_[id].left < 0)
            std::fill(leafOf_.begin() + nodes_[id].begin, leafOf_.begin() + nodes_[id].end, static_cast<int>(id));
}

int NearestPoints::build(std::vector<Entry>& entries, int begin, int end, const Cell& cell) {
    const int id = static_cast<int>(nodes_.size());
    nodes_.emplace_back();
    cells_.push_back(cell);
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
    // Points left of the split lie at or below the middle point, those right at or above it.
    const double split = entries[middle].point[axis];
    Cell leftCell = cell, rightCell = cell;
    leftCell.high[axis] = split;
    rightCell.low[axis] = split;
    const int left = build(entries, begin, middle, leftCell);
    const int right = build(entries, middle, end, rightCell);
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
        // A ball around the query through the guess that lies within the guess's leaf cell holds
        // no point of another leaf, nor one on the cell's border: only that leaf can hold a
        // nearer point, and the leaf read in order keeps the tie rule of the full search. In a
        // loop that has nearly converged this answers most queries without the walk down the tree.
        const Cell& cell = cells_[static_cast<size_t>(leafOf_[best])];
        const double room = (query - cell.low).cwiseMin(cell.high - query).minCoeff();
        // The margin outweighs the rounding of the distances compared.
        if (room > 0.0 && room * room > bestSquared * (1.0 + 1e-6)) {
            const Node& leaf = nodes_[static_cast<size_t>(leafOf_[best])];
            for (int i = leaf.begin; i < leaf.end; ++i) {
                const double d = (points_[i] - query).squaredNorm();
                if (d < bestSquared) {
                    bestSquared = d;
                    best = i;
                }
            }
            squared = bestSquared;
            return index_[best];
        }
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
