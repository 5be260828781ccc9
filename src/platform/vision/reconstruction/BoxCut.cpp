#include "platform/vision/reconstruction/BoxCut.h"

#include "platform/data/Mesh.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>

namespace Tervalon::BoxCut {

namespace {

/// A mesh being cut: its attributes plus every vertex in the box frame.
struct Work {
    std::vector<Eigen::Vector3d> vertices, normals, colors, inBox;
    std::vector<Eigen::Vector3i> faces;
    std::vector<Eigen::Vector2d> uvs;  // three per face, or none
    std::vector<Eigen::Vector3d> faceNormals;

    /// A new vertex at `position` (`inBoxFrame` in the box frame) with the normal and colour
    /// of vertex `like` (none: zero).
    int addLike(const Eigen::Vector3d& position, const Eigen::Vector3d& inBoxFrame, int like) {
        vertices.push_back(position);
        inBox.push_back(inBoxFrame);
        if (!normals.empty()) normals.push_back(like >= 0 ? normals[size_t(like)] : Eigen::Vector3d::Zero());
        if (!colors.empty()) colors.push_back(like >= 0 ? colors[size_t(like)] : Eigen::Vector3d::Zero());
        return int(vertices.size()) - 1;
    }

    /// A new vertex a fraction t of the way from a to b.
    int addBetween(int a, int b, double t) {
        vertices.push_back((1 - t) * vertices[a] + t * vertices[b]);
        inBox.push_back((1 - t) * inBox[a] + t * inBox[b]);
        if (!normals.empty()) {
            const Eigen::Vector3d n = (1 - t) * normals[a] + t * normals[b];
            normals.push_back(n.norm() > 0 ? Eigen::Vector3d(n.normalized()) : n);
        }
        if (!colors.empty()) colors.push_back((1 - t) * colors[a] + t * colors[b]);
        return int(vertices.size()) - 1;
    }
};

uint64_t edgeKey(int a, int b) { return (uint64_t(uint32_t(std::min(a, b))) << 32) | uint32_t(std::max(a, b)); }

/// Splits every triangle that crosses the plane of `face` into triangles on either side.
void splitAtFace(Work& work, const Box& box, int face) {
    std::vector<double> distance(work.vertices.size());
    bool crosses = false, inside = false, outside = false;
    for (size_t v = 0; v < distance.size(); ++v) {
        double d = box.faceDistance(work.inBox[v], face);
        if (std::abs(d) <= box.tolerance) d = 0.0;
        distance[v] = d;
        inside = inside || d < 0;
        outside = outside || d > 0;
    }
    crosses = inside && outside;
    if (!crosses) return;

    const bool withUVs = !work.uvs.empty();
    const bool withFaceNormals = !work.faceNormals.empty();
    std::vector<Eigen::Vector3i> faces;
    std::vector<Eigen::Vector2d> uvs;
    std::vector<Eigen::Vector3d> faceNormals;
    faces.reserve(work.faces.size());
    std::unordered_map<uint64_t, int> cutVertex;

    struct Corner {
        int vertex;
        Eigen::Vector2d uv;
    };
    auto emitFan = [&](const std::vector<Corner>& polygon, size_t source) {
        for (size_t k = 1; k + 1 < polygon.size(); ++k) {
            faces.emplace_back(polygon[0].vertex, polygon[k].vertex, polygon[k + 1].vertex);
            if (withUVs) {
                uvs.push_back(polygon[0].uv);
                uvs.push_back(polygon[k].uv);
                uvs.push_back(polygon[k + 1].uv);
            }
            if (withFaceNormals) faceNormals.push_back(work.faceNormals[source]);
        }
    };

    for (size_t f = 0; f < work.faces.size(); ++f) {
        const Eigen::Vector3i triangle = work.faces[f];
        const double d[3] = {distance[triangle[0]], distance[triangle[1]], distance[triangle[2]]};
        const bool hasIn = d[0] < 0 || d[1] < 0 || d[2] < 0;
        const bool hasOut = d[0] > 0 || d[1] > 0 || d[2] > 0;
        if (!(hasIn && hasOut)) {
            faces.push_back(triangle);
            if (withUVs) uvs.insert(uvs.end(), work.uvs.begin() + 3 * f, work.uvs.begin() + 3 * f + 3);
            if (withFaceNormals) faceNormals.push_back(work.faceNormals[f]);
            continue;
        }
        std::vector<Corner> in, out;
        for (int k = 0; k < 3; ++k) {
            const int next = (k + 1) % 3;
            const Corner corner{triangle[k], withUVs ? work.uvs[3 * f + k] : Eigen::Vector2d::Zero()};
            if (d[k] <= 0) in.push_back(corner);
            if (d[k] >= 0) out.push_back(corner);
            if ((d[k] < 0 && d[next] > 0) || (d[k] > 0 && d[next] < 0)) {
                // The same edge is cut at the same point from both of its triangles.
                const int a = std::min(triangle[k], triangle[next]), b = std::max(triangle[k], triangle[next]);
                const double t = distance[a] / (distance[a] - distance[b]);
                auto [it, isNew] = cutVertex.emplace(edgeKey(a, b), -1);
                if (isNew) it->second = work.addBetween(a, b, t);
                const double local = triangle[k] == a ? t : 1.0 - t;
                Corner cut{it->second, Eigen::Vector2d::Zero()};
                if (withUVs) cut.uv = (1 - local) * work.uvs[3 * f + k] + local * work.uvs[3 * f + next];
                in.push_back(cut);
                out.push_back(cut);
            }
        }
        emitFan(in, f);
        emitFan(out, f);
    }
    work.faces = std::move(faces);
    work.uvs = std::move(uvs);
    work.faceNormals = std::move(faceNormals);
}

double cross2(const Eigen::Vector2d& a, const Eigen::Vector2d& b) { return a.x() * b.y() - a.y() * b.x(); }

double signedArea(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& polygon) {
    double area = 0.0;
    for (size_t i = 0; i < polygon.size(); ++i)
        area += cross2(points[polygon[i]], points[polygon[(i + 1) % polygon.size()]]);
    return 0.5 * area;
}

bool pointInPolygon(const Eigen::Vector2d& p, const std::vector<Eigen::Vector2d>& points,
                    const std::vector<int>& polygon) {
    bool inside = false;
    for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
        const Eigen::Vector2d& a = points[polygon[i]];
        const Eigen::Vector2d& b = points[polygon[j]];
        if ((a.y() > p.y()) != (b.y() > p.y()) && p.x() < (b.x() - a.x()) * (p.y() - a.y()) / (b.y() - a.y()) + a.x())
            inside = !inside;
    }
    return inside;
}

/// Whether the open segments pq and ab cross.
bool segmentsCross(const Eigen::Vector2d& p, const Eigen::Vector2d& q, const Eigen::Vector2d& a,
                   const Eigen::Vector2d& b) {
    const double d1 = cross2(q - p, a - p), d2 = cross2(q - p, b - p);
    const double d3 = cross2(b - a, p - a), d4 = cross2(b - a, q - a);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

bool crossesAny(const Eigen::Vector2d& p, const Eigen::Vector2d& q, const std::vector<Eigen::Vector2d>& points,
                const std::vector<int>& polygon) {
    for (size_t i = 0; i < polygon.size(); ++i)
        if (segmentsCross(p, q, points[polygon[i]], points[polygon[(i + 1) % polygon.size()]])) return true;
    return false;
}

/// Joins a hole into the outer polygon through a bridge from its rightmost vertex to the
/// nearest outer vertex it can see.
void bridgeHole(const std::vector<Eigen::Vector2d>& points, std::vector<int>& outer, const std::vector<int>& hole,
                const std::vector<std::vector<int>>& others) {
    size_t m = 0;
    for (size_t i = 1; i < hole.size(); ++i)
        if (points[hole[i]].x() > points[hole[m]].x()) m = i;
    const Eigen::Vector2d& from = points[hole[m]];
    std::vector<size_t> order(outer.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return (points[outer[a]] - from).squaredNorm() < (points[outer[b]] - from).squaredNorm();
    });
    size_t chosen = order.front();
    for (size_t candidate : order) {
        const Eigen::Vector2d& to = points[outer[candidate]];
        bool blocked = crossesAny(from, to, points, outer) || crossesAny(from, to, points, hole);
        for (const auto& other : others) blocked = blocked || crossesAny(from, to, points, other);
        if (!blocked) {
            chosen = candidate;
            break;
        }
    }
    std::vector<int> merged(outer.begin(), outer.begin() + std::ptrdiff_t(chosen) + 1);
    for (size_t k = 0; k <= hole.size(); ++k) merged.push_back(hole[(m + k) % hole.size()]);
    merged.push_back(outer[chosen]);
    merged.insert(merged.end(), outer.begin() + std::ptrdiff_t(chosen) + 1, outer.end());
    outer = std::move(merged);
}

/// The corners of a polygon being clipped, in a k-d tree, to find whether any that remain lies
/// in a candidate ear without testing every corner: on a long outline that test made clipping
/// quadratic. A subtree is skipped only when it lies wholly outside one side of the ear by
/// more than rounding could move a corner's own test, so the answer is that of testing every
/// corner.
class CornerTree {
public:
    CornerTree(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& polygon)
        : m_points(points), m_polygon(polygon), m_alive(polygon.size(), 1), m_leafOf(polygon.size(), kNone) {
        for (size_t slot = 0; slot < polygon.size(); ++slot) {
            const Eigen::Vector2d& p = points[size_t(polygon[slot])];
            m_scale = std::max(m_scale, p.cwiseAbs().maxCoeff());
            // A corner that is not finite passes no inside test: it needs no place.
            if (p.allFinite()) m_order.push_back(slot);
        }
        if (m_order.empty()) return;
        m_nodes.resize(1);
        build(0, 0, m_order.size(), kNone);
    }

    void remove(size_t slot) {
        m_alive[slot] = 0;
        for (size_t node = m_leafOf[slot]; node != kNone; node = m_nodes[node].parent) --m_nodes[node].alive;
    }

    /// Whether a remaining corner other than at a, b or c lies in the triangle abc (counter-
    /// clockwise), its sides widened by `tiny` in cross-product units.
    bool anyInside(const Eigen::Vector2d& pa, const Eigen::Vector2d& pb, const Eigen::Vector2d& pc,
                   double tiny) const {
        if (m_order.empty()) return false;
        const std::array<std::pair<Eigen::Vector2d, Eigen::Vector2d>, 3> sides = {
            std::make_pair(pa, Eigen::Vector2d(pb - pa)), std::make_pair(pb, Eigen::Vector2d(pc - pb)),
            std::make_pair(pc, Eigen::Vector2d(pa - pc))};
        std::array<double, 3> reach{};
        for (int k = 0; k < 3; ++k)
            reach[size_t(k)] = -tiny - 1e-12 * (sides[size_t(k)].second.cwiseAbs().sum()) * (2.0 * m_scale + 1.0);
        std::vector<size_t>& stack = m_stack;
        stack.assign(1, 0);
        while (!stack.empty()) {
            const Node& node = m_nodes[stack.back()];
            stack.pop_back();
            if (node.alive == 0) continue;
            bool outside = false;
            for (int k = 0; k < 3 && !outside; ++k) {
                const auto& [from, along] = sides[size_t(k)];
                // The largest cross product over the box is at one of its corners.
                const double x = along.y() > 0 ? node.low.x() : node.high.x();
                const double y = along.x() > 0 ? node.high.y() : node.low.y();
                outside = along.x() * (y - from.y()) - along.y() * (x - from.x()) < reach[size_t(k)];
            }
            if (outside) continue;
            if (node.first != kNone) {
                stack.push_back(node.first);
                stack.push_back(node.first + 1);
                continue;
            }
            for (size_t k = node.begin; k < node.end; ++k) {
                const size_t slot = m_order[k];
                if (!m_alive[slot]) continue;
                const Eigen::Vector2d& p = m_points[size_t(m_polygon[slot])];
                if (p == pa || p == pb || p == pc) continue;
                const double ab = cross2(pb - pa, p - pa), bc = cross2(pc - pb, p - pb), ca = cross2(pa - pc, p - pc);
                if (ab >= -tiny && bc >= -tiny && ca >= -tiny) return true;
            }
        }
        return false;
    }

private:
    static constexpr size_t kNone = std::numeric_limits<size_t>::max();
    static constexpr size_t kLeafSize = 8;
    struct Node {
        Eigen::Vector2d low, high;
        size_t begin = 0, end = 0, parent = kNone, first = kNone;  // first: the left child, the right follows
        size_t alive = 0;
    };

    /// Makes node `index` over the corners order[begin, end), and its subtree.
    void build(size_t index, size_t begin, size_t end, size_t parent) {
        Node node;
        node.begin = begin;
        node.end = end;
        node.parent = parent;
        node.alive = end - begin;
        node.low = node.high = point(m_order[begin]);
        for (size_t k = begin + 1; k < end; ++k) {
            node.low = node.low.cwiseMin(point(m_order[k]));
            node.high = node.high.cwiseMax(point(m_order[k]));
        }
        if (end - begin <= kLeafSize) {
            for (size_t k = begin; k < end; ++k) m_leafOf[m_order[k]] = index;
            m_nodes[index] = node;
            return;
        }
        const int axis = (node.high - node.low).x() >= (node.high - node.low).y() ? 0 : 1;
        const size_t middle = begin + (end - begin) / 2;
        std::nth_element(m_order.begin() + std::ptrdiff_t(begin), m_order.begin() + std::ptrdiff_t(middle),
                         m_order.begin() + std::ptrdiff_t(end),
                         [&](size_t a, size_t b) { return point(a)[axis] < point(b)[axis]; });
        node.first = m_nodes.size();
        m_nodes.resize(m_nodes.size() + 2);
        m_nodes[index] = node;
        build(node.first, begin, middle, index);
        build(node.first + 1, middle, end, index);
    }

    const Eigen::Vector2d& point(size_t slot) const { return m_points[size_t(m_polygon[slot])]; }

    const std::vector<Eigen::Vector2d>& m_points;
    const std::vector<int>& m_polygon;
    std::vector<char> m_alive;
    std::vector<size_t> m_leafOf, m_order;
    std::vector<Node> m_nodes;
    double m_scale = 0.0;
    mutable std::vector<size_t> m_stack;
};

}  // namespace

std::vector<std::array<int, 3>> triangulatePolygon(const std::vector<Eigen::Vector2d>& points,
                                                   const std::vector<int>& outer,
                                                   const std::vector<std::vector<int>>& holes) {
    std::vector<int> polygon = outer;
    // Rightmost holes first, so that later bridges see the earlier ones as part of the outline.
    std::vector<std::vector<int>> pending;
    for (const auto& hole : holes)
        if (hole.size() >= 3) pending.push_back(hole);
    auto rightmost = [&](const std::vector<int>& loop) {
        double x = -std::numeric_limits<double>::infinity();
        for (int i : loop) x = std::max(x, points[i].x());
        return x;
    };
    std::sort(pending.begin(), pending.end(),
              [&](const auto& a, const auto& b) { return rightmost(a) > rightmost(b); });
    for (size_t h = 0; h < pending.size(); ++h) {
        const std::vector<std::vector<int>> others(pending.begin() + std::ptrdiff_t(h) + 1, pending.end());
        bridgeHole(points, polygon, pending[h], others);
    }

    std::vector<std::array<int, 3>> triangles;
    double scale = 0.0;
    for (int i : polygon) scale = std::max(scale, points[i].cwiseAbs().maxCoeff());
    // Cross products below this are rounding: relative to the outline's size, so that the
    // cuts of a mesh a few nanometres across (in metres) keep their ears.
    const double tiny = 1e-14 * scale * scale;

    // The corners still to clip, as a ring in polygon order; `head` is the first of them.
    const size_t count = polygon.size();
    std::vector<size_t> next(count), previous(count);
    for (size_t i = 0; i < count; ++i) {
        next[i] = (i + 1) % count;
        previous[i] = (i + count - 1) % count;
    }
    size_t head = 0, left = count;
    CornerTree tree(points, polygon);
    auto remove = [&](size_t i) {
        next[previous[i]] = next[i];
        previous[next[i]] = previous[i];
        if (i == head) head = next[i];
        tree.remove(i);
        --left;
    };

    auto isEar = [&](size_t i) {
        const Eigen::Vector2d &pa = points[polygon[previous[i]]], &pb = points[polygon[i]],
                              &pc = points[polygon[next[i]]];
        if (cross2(pb - pa, pc - pb) <= tiny) return false;
        return !tree.anyInside(pa, pb, pc, tiny);
    };

    // Clipping goes on from the corner before the last ear, as the ear that follows one
    // usually lies there; that keeps the number of corners tested near the number of ears.
    size_t start = head;
    while (left > 3) {
        bool clipped = false;
        size_t i = start;
        for (size_t step = 0; step < left && !clipped; ++step, i = next[i]) {
            if (!isEar(i)) continue;
            triangles.push_back({polygon[previous[i]], polygon[i], polygon[next[i]]});
            start = i == head ? next[i] : previous[i];
            remove(i);
            clipped = true;
        }
        if (clipped) continue;
        // No ear: the rest is degenerate (collinear or touching). Drop its flattest corner.
        size_t flattest = head;
        double best = std::numeric_limits<double>::infinity();
        i = head;
        for (size_t step = 0; step < left; ++step, i = next[i]) {
            const Eigen::Vector2d& pa = points[polygon[previous[i]]];
            const Eigen::Vector2d& pb = points[polygon[i]];
            const Eigen::Vector2d& pc = points[polygon[next[i]]];
            const double turn = std::abs(cross2(pb - pa, pc - pb));
            if (turn < best) best = turn, flattest = i;
        }
        remove(flattest);
        start = head;
    }
    if (left == 3) {
        const int a = polygon[head], b = polygon[next[head]], c = polygon[next[next[head]]];
        if (cross2(points[b] - points[a], points[c] - points[b]) > tiny) triangles.push_back({a, b, c});
    }
    return triangles;
}

namespace {

/// Caps the closed boundary loops that lie on one face of the box; returns the loops that
/// could not be closed.
int capFaces(Work& work, const Box& box, bool discardInside) {
    // Boundary edges: used by one triangle only, in that triangle's direction.
    std::unordered_map<uint64_t, std::pair<int, std::pair<int, int>>> edges;  // key -> (count, (from, to))
    for (const Eigen::Vector3i& f : work.faces)
        for (int k = 0; k < 3; ++k) {
            auto& entry = edges[edgeKey(f[k], f[(k + 1) % 3])];
            ++entry.first;
            entry.second = {f[k], f[(k + 1) % 3]};
        }
    const double tolerance = 4.0 * box.tolerance;
    auto onFace = [&](int v, int face) {
        const Eigen::Vector3d& q = work.inBox[v];
        if (std::abs(box.faceDistance(q, face)) > tolerance) return false;
        for (int other = 0; other < 6; ++other)
            if (other / 2 != face / 2 && box.faceDistance(q, other) > tolerance) return false;
        return true;
    };
    std::vector<std::multimap<int, int>> faceEdges(6);  // from -> to
    for (const auto& [key, entry] : edges) {
        if (entry.first != 1) continue;
        const auto [from, to] = entry.second;
        for (int face = 0; face < 6; ++face)
            if (onFace(from, face) && onFace(to, face)) {
                faceEdges[face].emplace(from, to);
                break;
            }
    }

    // The box frame may be mirrored relative to the mesh's frame.
    const bool mirrored = box.boxFromData.topLeftCorner<3, 3>().determinant() < 0;
    const Eigen::Matrix4d dataFromBox = box.boxFromData.inverse();
    // Box corners that caps run through, as mesh vertices, made once and shared by the faces
    // that meet there. Corner c has the high side on axis k when bit k is set.
    std::array<int, 8> cornerVertex;
    cornerVertex.fill(-1);
    int openLoops = 0;

    auto addTriangles = [&](const std::vector<Eigen::Vector2d>& points, const std::vector<int>& outline,
                            const std::vector<std::vector<int>>& holes) {
        for (const auto& t : triangulatePolygon(points, outline, holes)) {
            work.faces.emplace_back(t[0], t[1], t[2]);
            if (!work.uvs.empty()) work.uvs.insert(work.uvs.end(), 3, Eigen::Vector2d::Zero());
            if (!work.faceNormals.empty()) {
                const Eigen::Vector3d& a = work.vertices[t[0]];
                const Eigen::Vector3d n = (work.vertices[t[1]] - a).cross(work.vertices[t[2]] - a);
                work.faceNormals.push_back(n.norm() > 0 ? Eigen::Vector3d(n.normalized()) : n);
            }
        }
    };

    std::array<bool, 6> capped{};
    for (int pass = 0; pass < 3; ++pass) {
        bool cappedAny = false;
        for (int face = 0; face < 6; ++face) {
            if (capped[face]) continue;
            auto& pending = faceEdges[face];
            const int axis = face / 2, u = (axis + 1) % 3, w = (axis + 2) % 3;
            // The cap faces away from what is kept: out of the box, or into it. In the plane
            // coordinates (outward * u, w) it winds counter-clockwise.
            const double outward =
                (face % 2 == 0 ? 1.0 : -1.0) * (discardInside ? -1.0 : 1.0) * (mirrored ? -1.0 : 1.0);
            // About the box's centre: the outline's tests scale with the coordinates' size, and
            // a box in site coordinates, far from the origin, lost the caps of small cuts.
            auto plane = [&](const Eigen::Vector3d& q) {
                return Eigen::Vector2d(outward * (q[u] - box.center[u]), q[w] - box.center[w]);
            };

            // The face's outline, counter-clockwise, as corner ids and a position along it.
            std::array<int, 4> corners;
            std::array<Eigen::Vector2d, 4> cornerPoints;
            {
                const int sideBit = face % 2 == 0 ? (1 << axis) : 0;
                const int uBits[4] = {0, 1, 1, 0}, wBits[4] = {0, 0, 1, 1};
                for (int k = 0; k < 4; ++k) {
                    corners[k] = sideBit | (uBits[k] << u) | (wBits[k] << w);
                    Eigen::Vector3d q = box.center;
                    for (int a = 0; a < 3; ++a) q[a] += ((corners[k] >> a) & 1 ? 1.0 : -1.0) * box.halfExtent[a];
                    cornerPoints[k] = plane(q);
                }
                // With u flipped the order runs clockwise: turn it around.
                if (outward < 0) {
                    std::swap(corners[0], corners[1]);
                    std::swap(corners[2], corners[3]);
                    std::swap(cornerPoints[0], cornerPoints[1]);
                    std::swap(cornerPoints[2], cornerPoints[3]);
                }
            }
            double perimeter = 0.0;
            std::array<double, 5> cornerAt{};
            for (int k = 0; k < 4; ++k) {
                cornerAt[k] = perimeter;
                perimeter += (cornerPoints[(k + 1) % 4] - cornerPoints[k]).norm();
            }
            cornerAt[4] = perimeter;
            // The position along the outline nearest to `p`, and how far `p` lies from it.
            auto nearestOnOutline = [&](const Eigen::Vector2d& p) {
                double best = std::numeric_limits<double>::infinity(), position = 0.0;
                for (int k = 0; k < 4; ++k) {
                    const Eigen::Vector2d side = cornerPoints[(k + 1) % 4] - cornerPoints[k];
                    const double t = std::clamp((p - cornerPoints[k]).dot(side) / side.squaredNorm(), 0.0, 1.0);
                    const double distance = (cornerPoints[k] + t * side - p).norm();
                    if (distance < best) best = distance, position = cornerAt[k] + t * side.norm();
                }
                return std::make_pair(position, best);
            };
            auto along = [&](const Eigen::Vector2d& p) { return nearestOnOutline(p).first; };
            auto onOutline = [&](int v) { return nearestOnOutline(plane(work.inBox[size_t(v)])).second <= tolerance; };
            auto cornerVertexOf = [&](int k, int like) {
                int& vertex = cornerVertex[size_t(corners[k])];
                if (vertex < 0) {
                    Eigen::Vector3d q = box.center;
                    for (int a = 0; a < 3; ++a) q[a] += ((corners[k] >> a) & 1 ? 1.0 : -1.0) * box.halfExtent[a];
                    const Eigen::Vector3d p =
                        dataFromBox.topLeftCorner<3, 3>() * q + dataFromBox.topRightCorner<3, 1>();
                    vertex = work.addLike(p, q, like);
                }
                return vertex;
            };

            // Chains of boundary edges: open ones start where no edge arrives, the rest close.
            std::map<int, int> arriving;
            for (const auto& [from, to] : pending) ++arriving[to];
            std::vector<std::vector<int>> chains, loops;
            auto follow = [&](std::multimap<int, int>::iterator it) {
                std::vector<int> chain{it->first};
                int at = it->second;
                pending.erase(it);
                while (at != chain.front()) {
                    chain.push_back(at);
                    auto next = pending.find(at);
                    if (next == pending.end()) return std::make_pair(chain, false);
                    at = next->second;
                    pending.erase(next);
                }
                return std::make_pair(chain, true);
            };
            // Following a chain removes only edges that some edge arrives at, so the starts can
            // be listed once, in order, rather than searched for again after every chain.
            std::vector<int> starts;
            for (const auto& [from, to] : pending)
                if (!arriving.count(from)) starts.push_back(from);
            for (const int from : starts) {
                auto [chain, closed] = follow(pending.find(from));
                (void)closed;
                // A chain that ends inside the face, at a border of the mesh's own, encloses no
                // part of the face: continued along the outline it would cap what the mesh
                // never bounded.
                if (onOutline(chain.front()) && onOutline(chain.back()))
                    chains.push_back(std::vector<int>(chain.rbegin(), chain.rend()));  // the cap runs against the mesh
                else
                    ++openLoops;
            }
            while (!pending.empty()) {
                auto [loop, closed] = follow(pending.begin());
                if (closed && loop.size() >= 3)
                    loops.push_back(std::vector<int>(loop.rbegin(), loop.rend()));
                else
                    ++openLoops;
            }

            const bool fullyInside =
                chains.empty() && loops.empty() &&
                std::any_of(corners.begin(), corners.end(), [&](int c) { return cornerVertex[size_t(c)] >= 0; });
            if (chains.empty() && loops.empty() && !fullyInside) continue;
            capped[face] = true;
            cappedAny = true;

            // Chains end on the face's outline; each is continued along the outline,
            // counter-clockwise, to the next chain's start, passing the corners between.
            std::vector<std::vector<int>> outlines;
            if (fullyInside) {
                outlines.push_back({});
                for (int k = 0; k < 4; ++k) outlines.back().push_back(cornerVertexOf(k, -1));
            }
            std::vector<double> startAt(chains.size()), endAt(chains.size());
            for (size_t c = 0; c < chains.size(); ++c) {
                startAt[c] = along(plane(work.inBox[chains[c].front()]));
                endAt[c] = along(plane(work.inBox[chains[c].back()]));
            }
            std::vector<bool> used(chains.size(), false);
            bool broken = false;
            for (size_t first = 0; first < chains.size() && !broken; ++first) {
                if (used[first]) continue;
                std::vector<int> outline;
                size_t current = first;
                while (!used[current]) {
                    used[current] = true;
                    outline.insert(outline.end(), chains[current].begin(), chains[current].end());
                    // The next start counter-clockwise from this end.
                    auto ahead = [&](double position) {
                        double d = position - endAt[current];
                        return d < 0 ? d + perimeter : d;
                    };
                    size_t next = chains.size();
                    for (size_t c = 0; c < chains.size(); ++c)
                        if (next == chains.size() || ahead(startAt[c]) < ahead(startAt[next])) next = c;
                    const double gap = ahead(startAt[next]);
                    std::vector<std::pair<double, int>> passed;
                    for (int k = 0; k < 4; ++k)
                        if (ahead(cornerAt[k]) > 0.0 && ahead(cornerAt[k]) < gap)
                            passed.emplace_back(ahead(cornerAt[k]), k);
                    std::sort(passed.begin(), passed.end());
                    for (const auto& [distance, k] : passed)
                        outline.push_back(cornerVertexOf(k, chains[current].back()));
                    if (used[next] && next != first) {
                        broken = true;
                        break;
                    }
                    current = next;
                }
                outlines.push_back(std::move(outline));
            }
            if (broken) {
                openLoops += int(chains.size());
                continue;
            }

            std::vector<Eigen::Vector2d> points(work.vertices.size());
            for (const auto* group : {&outlines, &loops})
                for (const auto& loop : *group)
                    for (int v : loop) points[size_t(v)] = plane(work.inBox[size_t(v)]);
            // Closed loops winding counter-clockwise are outlines too, the others holes in the
            // smallest outline around them.
            std::vector<std::vector<int>> holes;
            for (auto& loop : loops) (signedArea(points, loop) > 0 ? outlines : holes).push_back(std::move(loop));
            std::vector<std::vector<std::vector<int>>> holesOf(outlines.size());
            for (const auto& hole : holes) {
                size_t best = outlines.size();
                double bestArea = std::numeric_limits<double>::infinity();
                for (size_t o = 0; o < outlines.size(); ++o) {
                    const double area = signedArea(points, outlines[o]);
                    if (area < bestArea && pointInPolygon(points[size_t(hole[0])], points, outlines[o]))
                        best = o, bestArea = area;
                }
                if (best == outlines.size())
                    ++openLoops;
                else
                    holesOf[best].push_back(hole);
            }
            for (size_t o = 0; o < outlines.size(); ++o) addTriangles(points, outlines[o], holesOf[o]);
        }
        if (!cappedAny) break;
    }
    return openLoops;
}

}  // namespace

Mesh cutMesh(const Mesh& mesh, const Box& box, bool discardInside, bool closeHoles, int* openLoops) {
    Work work;
    work.vertices = mesh.vertices();
    if (mesh.hasVertexNormals()) work.normals = mesh.vertexNormals();
    if (mesh.hasVertexColors()) work.colors = mesh.vertexColors();
    work.faces = mesh.faces();
    if (mesh.hasTriangleUVs()) work.uvs = mesh.triangleUVs();
    if (mesh.hasFaceNormals()) work.faceNormals = mesh.faceNormals();
    work.inBox.reserve(work.vertices.size());
    for (const Eigen::Vector3d& v : work.vertices) work.inBox.push_back(box.inBox(v));

    for (int face = 0; face < 6; ++face) splitAtFace(work, box, face);

    // Every triangle now lies on one side of each face: its centroid tells which.
    std::vector<Eigen::Vector3i> keptFaces;
    std::vector<Eigen::Vector2d> keptUVs;
    std::vector<Eigen::Vector3d> keptFaceNormals;
    for (size_t f = 0; f < work.faces.size(); ++f) {
        const Eigen::Vector3i& t = work.faces[f];
        const Eigen::Vector3d centroid = (work.inBox[t[0]] + work.inBox[t[1]] + work.inBox[t[2]]) / 3.0;
        if (box.contains(centroid) == discardInside) continue;
        keptFaces.push_back(t);
        if (!work.uvs.empty()) keptUVs.insert(keptUVs.end(), work.uvs.begin() + 3 * f, work.uvs.begin() + 3 * f + 3);
        if (!work.faceNormals.empty()) keptFaceNormals.push_back(work.faceNormals[f]);
    }
    work.faces = std::move(keptFaces);
    work.uvs = std::move(keptUVs);
    work.faceNormals = std::move(keptFaceNormals);

    int open = 0;
    if (closeHoles) open = capFaces(work, box, discardInside);
    if (openLoops) *openLoops = open;

    // Only the vertices some triangle uses stay, in their order.
    std::vector<int> newIndex(work.vertices.size(), -1);
    for (const Eigen::Vector3i& t : work.faces)
        for (int k = 0; k < 3; ++k) newIndex[t[k]] = 0;
    Mesh result;
    std::vector<Eigen::Vector3d> vertices, normals, colors;
    for (size_t v = 0; v < work.vertices.size(); ++v) {
        if (newIndex[v] < 0) continue;
        newIndex[v] = int(vertices.size());
        vertices.push_back(work.vertices[v]);
        if (!work.normals.empty()) normals.push_back(work.normals[v]);
        if (!work.colors.empty()) colors.push_back(work.colors[v]);
    }
    for (Eigen::Vector3i& t : work.faces) t = Eigen::Vector3i(newIndex[t[0]], newIndex[t[1]], newIndex[t[2]]);
    result.setVertices(std::move(vertices));
    result.setFaces(std::move(work.faces));
    if (mesh.hasVertexNormals()) result.setVertexNormals(std::move(normals));
    if (mesh.hasVertexColors()) result.setVertexColors(std::move(colors));
    if (mesh.hasTriangleUVs()) result.setTriangleUVs(std::move(work.uvs));
    if (mesh.hasFaceNormals()) result.setFaceNormals(std::move(work.faceNormals));
    return result;
}

}  // namespace Tervalon::BoxCut
