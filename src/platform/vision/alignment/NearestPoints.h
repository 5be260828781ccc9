#pragma once

#include <Eigen/Core>

#include <vector>

namespace Tervalon::Registration {

/// Exact nearest-point search in a fixed set of 3-D points (a k-d tree), made for loops that
/// ask again and again for points that move little: a query may name a point it expects to
/// be close (the answer of the last pass), whose distance then bounds the search from the
/// start, so that most of the tree is never visited.
class NearestPoints {
public:
    /// Throws Interrupted when the host asks to stop (checked between the splits of large sets).
    explicit NearestPoints(const std::vector<Eigen::Vector3d>& points);

    /// Index of the point nearest to `query` (-1 for an empty set) and its squared distance
    /// in `squared`. `guess`, when it is a valid index, is returned unless a point is strictly
    /// nearer.
    int nearest(const Eigen::Vector3d& query, int guess, double& squared) const;

private:
    struct Node {
        Eigen::Vector3d low, high;  // the tight box of the node's points
        int begin = 0, end = 0;     // the node's points: [begin, end) of points_
        int left = -1, right = -1;  // -1 for a leaf
    };
    struct Entry {
        Eigen::Vector3d point;
        int index;
    };
    /// The region of space a leaf answers for, bounded by the splits above it (infinite where
    /// none bounds it): every point outside the leaf lies outside or on its border.
    struct Cell {
        Eigen::Vector3d low, high;
    };
    int build(std::vector<Entry>& entries, int begin, int end, const Cell& cell);
    /// Lowers `bestSquared` (and sets `best`, a position here) to the nearest point strictly
    /// nearer than it, if any.
    void search(const Eigen::Vector3d& query, int& best, double& bestSquared) const;

    std::vector<Eigen::Vector3d> points_;  // in tree order, so that a leaf reads one block
    std::vector<int> index_;               // position in the input of each point here
    std::vector<int> position_;            // position here of each input point
    std::vector<Node> nodes_;
    std::vector<Cell> cells_;  // per node, meaningful for leaves
    std::vector<int> leafOf_;  // the leaf holding each point here
};

}  // namespace Tervalon::Registration
