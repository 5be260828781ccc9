#pragma once

#include <map>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace Tervalon {

/// A graph of keyframe poses (nodes) linked by measured relative transforms (constraints).
///
/// A node pose is the rigid transform `world_from_node`. A constraint from node a to node b
/// measures `a_from_b = world_from_a^-1 * world_from_b`, and its information matrix weighs the
/// error of that measurement in the order (tx, ty, tz, qx, qy, qz): translation first, then the
/// vector part of the unit quaternion of the rotation error.
///
/// Concrete solutions implement runOptimization(); the graph bookkeeping (nodes, constraints,
/// connected components, spanning-tree initialisation) lives here.
class PoseGraphOptimization {
public:
    struct Constraint {
        int from = 0;
        int to = 0;
        Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
        Eigen::Matrix<double, 6, 6> information = Eigen::Matrix<double, 6, 6>::Identity();
    };

    /// Optimises the poses so that they agree with the constraints. Returns false, logs the
    /// reason and leaves every pose unchanged when the optimisation cannot succeed (invalid
    /// input, solver failure, non-finite result); failureReason() then tells why.
    virtual bool runOptimization() = 0;
    virtual ~PoseGraphOptimization();

    /// Adds a node; false when a node with this id already exists (the graph is unchanged).
    bool addPose(int id, const Eigen::Matrix4d& pose, bool fixed = false);
    /// Adds a constraint; false when one of its nodes does not exist (the graph is unchanged).
    bool addConstraint(const Constraint& constraint);
    bool addConstraint(int from, int to, const Eigen::Matrix4d& transform,
                       const Eigen::Matrix<double, 6, 6>& information);

    std::vector<Constraint> constraints() const { return m_constraints; }
    /// Node poses by ascending id.
    std::map<int, Eigen::Matrix4d> poses() const;
    bool hasPose(int id) const { return m_nodes.count(id) > 0; }
    bool isFixed(int id) const;
    size_t numPoses() const { return m_nodes.size(); }

    int maximumIterations() const { return m_maximumIterations; }
    void setMaximumIterations(int iterations) { m_maximumIterations = iterations; }
    /// Relative decrease of the total error between two iterations below which the
    /// optimisation stops.
    double gainThreshold() const { return m_gainThreshold; }
    void setGainThreshold(double threshold) { m_gainThreshold = threshold; }

    /// True when the graph has exactly one connected component.
    bool isComplete() const;
    int numConnectedComponents() const;
    /// For each node in ascending id order, the index of its connected component. Components
    /// are numbered from 0 in the order of their smallest node id.
    std::vector<int> connectedComponents() const;

    /// Why the last runOptimization() failed; empty after a success.
    const std::string& failureReason() const { return m_failureReason; }

    /// Removes all nodes and constraints.
    void clear();

protected:
    PoseGraphOptimization() = default;
    PoseGraphOptimization(const PoseGraphOptimization&) = default;
    PoseGraphOptimization& operator=(const PoseGraphOptimization&) = default;

    struct Node {
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        bool fixed = false;
    };

    /// Nodes held constant during optimisation: every fixed node and, in each connected
    /// component without a fixed node, its node of smallest id (which removes the free
    /// choice of the world frame).
    std::vector<int> anchorNodes() const;

    /// Sets every node that is not an anchor to the pose reached by composing constraints
    /// along a breadth-first spanning tree grown from the anchors. Named apart from the
    /// solutions' `applySpanningTreeInitialization` switch, whose getter would hide it.
    void initializeFromSpanningTree();

    /// Checks nodes and constraints for non-finite values and non-rigid transforms; on failure
    /// returns false with the reason in `reason`.
    bool validateInput(std::string& reason) const;

    /// Records a failure (logged at error level) and returns false.
    bool fail(const std::string& reason);
    void clearFailure() { m_failureReason.clear(); }

    std::map<int, Node> m_nodes;
    std::vector<Constraint> m_constraints;

private:
    int m_maximumIterations = 100;
    double m_gainThreshold = 1e-6;
    std::string m_failureReason;
};

}  // namespace Tervalon
