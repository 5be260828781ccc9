/*
 * Holds the bookkeeping shared by the pose graph solutions. Insertion rejects duplicate ids and
 * constraints naming absent nodes. Connected components come from a union-find over node indices
 * taken in ascending id order. connectedComponents feeds anchorNodes, which seeds the
 * breadth-first initial poses of initializeFromSpanningTree. Solutions call validateInput before
 * solving and report problems through fail, which records and logs the reason.
 */
#include "platform/vision/posegraph/PoseGraphOptimization.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <set>

#include <Eigen/Geometry>
#include <fmt/format.h>

#include "platform/core/Log.h"
#include "platform/core/RigidTransform.h"

namespace Tervalon {

namespace {

/// Disjoint sets over node indices, with path halving and union by size.
class DisjointSets {
public:
    // Every node starts as its own root with a tree size of 1.
    explicit DisjointSets(size_t count) : m_parent(count), m_size(count, 1) {
        std::iota(m_parent.begin(), m_parent.end(), size_t(0));
    }
    size_t find(size_t i) {
        // Path halving: each node on the way up is re-pointed to its grandparent, which shortens
        // later searches without recursion.
        while (m_parent[i] != i) {
            m_parent[i] = m_parent[m_parent[i]];
            i = m_parent[i];
        }
        return i;
    }
    void unite(size_t a, size_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        // Union by size: the smaller tree is hung under the larger root, which keeps trees
        // shallow.
        if (m_size[a] < m_size[b]) std::swap(a, b);
        m_parent[b] = a;
        m_size[a] += m_size[b];
    }

private:
    std::vector<size_t> m_parent;
    std::vector<size_t> m_size;
};

// Inverts a rigid transform as (R, t)⁻¹ = (Rᵀ, −Rᵀ t) instead of a general inverse. The result is
// correct only when the upper-left block is a rotation.
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d& transform) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d rotationT = transform.topLeftCorner<3, 3>().transpose();
    inverse.topLeftCorner<3, 3>() = rotationT;
    inverse.topRightCorner<3, 1>() = -rotationT * transform.topRightCorner<3, 1>();
    return inverse;
}

}  // namespace

PoseGraphOptimization::~PoseGraphOptimization() = default;

bool PoseGraphOptimization::addPose(int id, const Eigen::Matrix4d& pose, bool fixed) {
    // A duplicate id is rejected, and the existing node keeps its pose and fixed flag.
    if (m_nodes.count(id)) return false;
    m_nodes.emplace(id, Node{pose, fixed});
    return true;
}

bool PoseGraphOptimization::addConstraint(const Constraint& constraint) {
    // Both endpoints must already exist, so nodes have to be added before the constraints that
    // name them.
    if (!m_nodes.count(constraint.from) || !m_nodes.count(constraint.to)) return false;
    m_constraints.push_back(constraint);
    return true;
}

bool PoseGraphOptimization::addConstraint(int from, int to, const Eigen::Matrix4d& transform,
                                          const Eigen::Matrix<double, 6, 6>& information) {
    Constraint constraint;
    constraint.from = from;
    constraint.to = to;
    constraint.transform = transform;
    constraint.information = information;
    return addConstraint(constraint);
}

std::map<int, Eigen::Matrix4d> PoseGraphOptimization::poses() const {
    std::map<int, Eigen::Matrix4d> result;
    for (const auto& [id, node] : m_nodes) result.emplace(id, node.pose);
    return result;
}

bool PoseGraphOptimization::isFixed(int id) const {
    const auto it = m_nodes.find(id);
    return it != m_nodes.end() && it->second.fixed;
}

void PoseGraphOptimization::clear() {
    m_nodes.clear();
    m_constraints.clear();
    m_failureReason.clear();
}

std::vector<int> PoseGraphOptimization::connectedComponents() const {
    std::map<int, size_t> indexOf;
    // size() is read before the insertion happens, so ids receive indices 0, 1, 2… in ascending
    // order.
    for (const auto& entry : m_nodes) indexOf.emplace(entry.first, indexOf.size());
    DisjointSets sets(m_nodes.size());
    for (const Constraint& c : m_constraints) {
        const auto from = indexOf.find(c.from);
        const auto to = indexOf.find(c.to);
        // A constraint naming an id that is not a node is ignored here.
        if (from != indexOf.end() && to != indexOf.end()) sets.unite(from->second, to->second);
    }
    // Number components in the order of their smallest node id (nodes are visited ascending).
    std::map<size_t, int> componentOfRoot;
    std::vector<int> components;
    components.reserve(m_nodes.size());
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        // emplace keeps the first number given to a root, so component numbers follow each
        // component's smallest id. For example, linked ids 1–3 plus an isolated id 4 give {0, 0,
        // 0, 1}.
        const auto inserted = componentOfRoot.emplace(sets.find(i), int(componentOfRoot.size()));
        components.push_back(inserted.first->second);
    }
    return components;
}

int PoseGraphOptimization::numConnectedComponents() const {
    const std::vector<int> components = connectedComponents();
    // Components are numbered densely from 0, so the count is the largest number plus one. An
    // empty graph has 0 components and is therefore not complete.
    return components.empty() ? 0 : *std::max_element(components.begin(), components.end()) + 1;
}

bool PoseGraphOptimization::isComplete() const { return numConnectedComponents() == 1; }

std::vector<int> PoseGraphOptimization::anchorNodes() const {
    const std::vector<int> components = connectedComponents();
    // This is indexed by component number, and there are never more components than nodes.
    std::vector<bool> componentHasFixed(m_nodes.size(), false);
    size_t i = 0;
    for (const auto& [id, node] : m_nodes) {
        if (node.fixed) componentHasFixed[components[i]] = true;
        ++i;
    }
    std::vector<int> anchors;
    // A component becomes anchored by a fixed node, or else by its first node visited in ascending
    // id. For example, components {1, 2} with 2 fixed and {3, 4} with none fixed give anchors {2,
    // 3}.
    std::vector<bool> componentAnchored = componentHasFixed;
    i = 0;
    for (const auto& [id, node] : m_nodes) {
        const int component = components[i++];
        if (node.fixed) {
            anchors.push_back(id);
        } else if (!componentAnchored[component]) {
            anchors.push_back(id);
            componentAnchored[component] = true;
        }
    }
    return anchors;
}

void PoseGraphOptimization::initializeFromSpanningTree() {
    // Adjacency: for each node, the neighbours with the transform neighbour_from... expressed as
    // the pose of the neighbour relative to the node (node_from_neighbour).
    std::map<int, std::vector<std::pair<int, Eigen::Matrix4d>>> adjacency;
    // Each constraint yields two directed edges, the reverse one carrying the inverted transform,
    // so the tree can grow across a constraint in either direction.
    for (const Constraint& c : m_constraints) {
        if (c.from == c.to) continue;
        adjacency[c.from].emplace_back(c.to, c.transform);
        adjacency[c.to].emplace_back(c.from, rigidInverse(c.transform));
    }
    std::set<int> visited;
    std::deque<int> queue;
    // All anchors are marked visited before growth starts, so they are never overwritten. Every
    // component holds an anchor, so every node is reached.
    for (int anchor : anchorNodes()) {
        visited.insert(anchor);
        queue.push_back(anchor);
    }
    while (!queue.empty()) {
        const int current = queue.front();
        queue.pop_front();
        const Eigen::Matrix4d worldFromCurrent = m_nodes.at(current).pose;
        for (const auto& [neighbour, currentFromNeighbour] : adjacency[current]) {
            // The first visit wins. A node reachable through several constraints takes its pose
            // from the earliest dequeued neighbour, via that neighbour's first listed edge; other
            // constraints play no part here.
            if (!visited.insert(neighbour).second) continue;
            // world_from_neighbour = world_from_current · current_from_neighbour.
            m_nodes.at(neighbour).pose = worldFromCurrent * currentFromNeighbour;
            queue.push_back(neighbour);
        }
    }
}

bool PoseGraphOptimization::validateInput(std::string& reason) const {
    for (const auto& [id, node] : m_nodes) {
        // Poses are checked against a rigidity tolerance of 1e-4.
        if (!isRigidTransform(node.pose, 1e-4)) {
            reason = fmt::format("the pose of node {} is not a finite rigid transformation", id);
            return false;
        }
    }
    for (const Constraint& c : m_constraints) {
        if (!m_nodes.count(c.from) || !m_nodes.count(c.to)) {
            reason = fmt::format("constraint {}->{} refers to a missing node", c.from, c.to);
            return false;
        }
        if (!isRigidTransform(c.transform, 1e-4)) {
            reason = fmt::format("the transform of constraint {}->{} is not a finite rigid transformation",
                                 c.from, c.to);
            return false;
        }
        if (!c.information.allFinite()) {
            reason = fmt::format("the information matrix of constraint {}->{} is not finite", c.from, c.to);
            return false;
        }
    }
    // Solver settings are checked together with the graph: negative iterations, and a negative or
    // non-finite gain threshold, are rejected.
    if (m_maximumIterations < 0) {
        reason = fmt::format("the maximum number of iterations is negative ({})", m_maximumIterations);
        return false;
    }
    if (!std::isfinite(m_gainThreshold) || m_gainThreshold < 0.0) {
        reason = fmt::format("the gain threshold must be a finite non-negative number (got {})", m_gainThreshold);
        return false;
    }
    return true;
}

// Returning false lets callers write return fail(reason) in one step.
bool PoseGraphOptimization::fail(const std::string& reason) {
    m_failureReason = reason;
    Log::log(Log::Error, "", "Pose graph optimization failed: " + reason);
    return false;
}

}  // namespace Tervalon
