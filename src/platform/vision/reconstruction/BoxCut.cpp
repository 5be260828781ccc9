#include "platform/vision/reconstruction/BoxCut.h"

#include "platform/data/Mesh.h"

#include <Eigen/Geometry>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace Tervalon::BoxCut {

namespace {

/// A mesh being cut. Its own vertices are read where they are; the vertices the cut makes
/// follow them (index `base` on), with their place in the box frame. `faces` (with `uvs`,
/// three per face, and `faceNormals`) are the triangles kept.
struct Work {
    const Box* box = nullptr;
    const std::vector<Eigen::Vector3d>* baseVertices = nullptr;
    const std::vector<Eigen::Vector3d>* baseNormals = nullptr;  // null: the mesh has none
    const std::vector<Eigen::Vector3d>* baseColors = nullptr;   // null: the mesh has none
    /// Per vertex of the mesh, bit k: inside face plane k, bit k + 6: outside it.
    const std::vector<uint16_t>* sides = nullptr;
    size_t base = 0;
    std::vector<Eigen::Vector3d> vertices, normals, colors, inBox;  // the cut's own, from `base` on
    std::vector<Eigen::Vector3i> faces;
    std::vector<Eigen::Vector2d> uvs;  // three per face, or none
    std::vector<Eigen::Vector3d> faceNormals;

    size_t size() const { return base + vertices.size(); }
    Eigen::Vector3d position(int v) const {
        return size_t(v) < base ? (*baseVertices)[size_t(v)] : vertices[size_t(v) - base];
    }
    /// Vertex `v` in the box frame.
    Eigen::Vector3d boxPoint(int v) const {
        return size_t(v) < base ? box->inBox((*baseVertices)[size_t(v)]) : inBox[size_t(v) - base];
    }
    Eigen::Vector3d normal(int v) const {
        return size_t(v) < base ? (*baseNormals)[size_t(v)] : normals[size_t(v) - base];
    }
    Eigen::Vector3d color(int v) const {
        return size_t(v) < base ? (*baseColors)[size_t(v)] : colors[size_t(v) - base];
    }

    /// A new vertex at `position` (`inBoxFrame` in the box frame) with the normal and colour
    /// of vertex `like` (none: zero).
    int addLike(const Eigen::Vector3d& position, const Eigen::Vector3d& inBoxFrame, int like) {
        vertices.push_back(position);
        inBox.push_back(inBoxFrame);
        if (baseNormals) normals.push_back(like >= 0 ? normal(like) : Eigen::Vector3d::Zero());
        if (baseColors) colors.push_back(like >= 0 ? color(like) : Eigen::Vector3d::Zero());
        return int(size()) - 1;
    }

    /// Makes the cut's own vertex `at` (counted from `base`) a fraction t of the way from a
    /// to b.
    void setBetween(size_t at, int a, int b, double t) {
        vertices[at] = (1 - t) * position(a) + t * position(b);
        inBox[at] = (1 - t) * boxPoint(a) + t * boxPoint(b);
        if (baseNormals) {
            const Eigen::Vector3d n = (1 - t) * normal(a) + t * normal(b);
            normals[at] = n.norm() > 0 ? Eigen::Vector3d(n.normalized()) : n;
        }
        if (baseColors) colors[at] = (1 - t) * color(a) + t * color(b);
    }
};

uint64_t edgeKey(int a, int b) { return (uint64_t(uint32_t(std::min(a, b))) << 32) | uint32_t(std::max(a, b)); }

/// Edge keys to ints, open addressing: the cut looks up every edge it crosses, and a node per
/// entry cost more than the cut itself.
class EdgeTable {
public:
    explicit EdgeTable(size_t expected) { reset(std::max<size_t>(16, 2 * expected)); }
    /// The value of `key`, and whether it was added (with `fresh` as its value). The pointer
    /// holds until the next call.
    std::pair<int*, bool> emplace(uint64_t key, int fresh) {
        if (2 * (m_count + 1) > m_keys.size()) grow();
        const size_t slot = slotOf(key);
        const bool added = m_keys[slot] == kEmpty;
        if (added) {
            m_keys[slot] = key;
            m_values[slot] = fresh;
            ++m_count;
        }
        return {&m_values[slot], added};
    }

private:
    static constexpr uint64_t kEmpty = ~uint64_t(0);  // no edge has it: indices are below 2^31

    void reset(size_t atLeast) {
        size_t capacity = 16;
        while (capacity < atLeast) capacity *= 2;
        m_keys.assign(capacity, kEmpty);
        m_values.assign(capacity, 0);
        m_count = 0;
    }
    size_t slotOf(uint64_t key) const {
        const size_t mask = m_keys.size() - 1;
        size_t slot = size_t((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
        while (m_keys[slot] != kEmpty && m_keys[slot] != key) slot = (slot + 1) & mask;
        return slot;
    }
    void grow() {
        std::vector<uint64_t> keys = std::move(m_keys);
        std::vector<int> values = std::move(m_values);
        reset(2 * keys.size());
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] != kEmpty) {
                const size_t slot = slotOf(keys[i]);
                m_keys[slot] = keys[i];
                m_values[slot] = values[i];
                ++m_count;
            }
    }

    std::vector<uint64_t> m_keys;
    std::vector<int> m_values;
    size_t m_count = 0;
};

/// The pieces of the triangles that cross some box face, each with the mesh triangle it came
/// from, in the mesh's order.
struct Pieces {
    std::vector<Eigen::Vector3i> faces;
    std::vector<int> source;
    std::vector<Eigen::Vector2d> uvs;  // three per piece, or none
};

/// Splits every piece that crosses the plane of `face` into pieces on either side. The pieces
/// are split in parallel; only numbering the new vertices, in the order the pieces meet them,
/// is done one piece after the other.
void splitAtFace(Work& work, Pieces& pieces, const Box& box, int face) {
    auto distanceOf = [&](int v) {
        const double d = box.faceDistance(work.boxPoint(v), face);
        return std::abs(d) <= box.tolerance ? 0.0 : d;
    };
    // Bit 0: inside the plane, bit 1: outside (neither: on it, or not finite). The mesh's own
    // vertices have theirs already.
    auto sideOf = [&](int v) {
        if (size_t(v) < work.base) {
            const int side = (*work.sides)[size_t(v)];
            return (side >> face & 1) | (side >> (face + 5) & 2);
        }
        const double d = distanceOf(v);
        return int(d < 0) | int(d > 0) << 1;
    };
    const size_t count = pieces.faces.size();
    std::vector<int> crossingAt(count);  // place among the crossing pieces, or -1
    cv::parallel_for_(cv::Range(0, int(count)), [&](const cv::Range& range) {
        for (int f = range.start; f < range.end; ++f) {
            const Eigen::Vector3i& t = pieces.faces[size_t(f)];
            crossingAt[size_t(f)] = (sideOf(t[0]) | sideOf(t[1]) | sideOf(t[2])) == 3 ? 0 : -1;
        }
    });
    size_t crossing = 0;
    for (int& at : crossingAt)
        if (at == 0) at = int(crossing++);
    if (crossing == 0) return;

    // The distances of the crossing pieces' corners.
    std::vector<std::array<double, 3>> distances(crossing);
    cv::parallel_for_(cv::Range(0, int(count)), [&](const cv::Range& range) {
        for (int f = range.start; f < range.end; ++f) {
            if (crossingAt[size_t(f)] < 0) continue;
            const Eigen::Vector3i& t = pieces.faces[size_t(f)];
            for (int k = 0; k < 3; ++k) distances[size_t(crossingAt[size_t(f)])][size_t(k)] = distanceOf(t[k]);
        }
    });
    auto isCut = [](double from, double to) { return (from < 0 && to > 0) || (from > 0 && to < 0); };

    // The same edge is cut at the same point from both of its triangles: one vertex each,
    // numbered as the pieces meet them.
    struct Cut {
        int a, b;
        double t;
    };
    std::vector<Cut> cuts;
    cuts.reserve(crossing + crossing / 4);
    std::vector<std::array<int, 3>> cutVertexOf(crossing);  // per edge of a crossing piece
    {
        EdgeTable cutVertex(crossing);  // an edge is cut from both its triangles: about one new vertex each
        const int first = int(work.size());
        for (size_t f = 0; f < count; ++f) {
            const int at = crossingAt[f];
            if (at < 0) continue;
            const Eigen::Vector3i& triangle = pieces.faces[f];
            const std::array<double, 3>& d = distances[size_t(at)];
            for (int k = 0; k < 3; ++k) {
                const int next = (k + 1) % 3;
                if (!isCut(d[size_t(k)], d[size_t(next)])) continue;
                const int a = std::min(triangle[k], triangle[next]), b = std::max(triangle[k], triangle[next]);
                auto [vertex, isNew] = cutVertex.emplace(edgeKey(a, b), first + int(cuts.size()));
                if (isNew) {
                    const double da = a == triangle[k] ? d[size_t(k)] : d[size_t(next)];
                    const double db = a == triangle[k] ? d[size_t(next)] : d[size_t(k)];
                    cuts.push_back({a, b, da / (da - db)});
                }
                cutVertexOf[size_t(at)][size_t(k)] = *vertex;
            }
        }
    }
    const size_t made = work.vertices.size();
    work.vertices.resize(made + cuts.size());
    work.inBox.resize(made + cuts.size());
    if (work.baseNormals) work.normals.resize(made + cuts.size());
    if (work.baseColors) work.colors.resize(made + cuts.size());
    cv::parallel_for_(cv::Range(0, int(cuts.size())), [&](const cv::Range& range) {
        for (int c = range.start; c < range.end; ++c) {
            const Cut& cut = cuts[size_t(c)];
            work.setBetween(made + size_t(c), cut.a, cut.b, cut.t);
        }
    });

    // Each crossing piece becomes a fan on either side; the others stay. A triangle cut by a
    // plane has at most four corners on either side.
    std::vector<size_t> firstOut(count + 1, 0);
    for (size_t f = 0; f < count; ++f) {
        size_t pieceCount = 1;
        if (crossingAt[f] >= 0) {
            const std::array<double, 3>& d = distances[size_t(crossingAt[f])];
            int in = 0, out = 0;
            for (int k = 0; k < 3; ++k) {
                const bool cut = isCut(d[size_t(k)], d[size_t((k + 1) % 3)]);
                in += (d[size_t(k)] <= 0) + cut;
                out += (d[size_t(k)] >= 0) + cut;
            }
            pieceCount = size_t(std::max(in - 2, 0) + std::max(out - 2, 0));
        }
        firstOut[f + 1] = firstOut[f] + pieceCount;
    }
    const bool withUVs = !pieces.uvs.empty();
    Pieces out;
    out.faces.resize(firstOut[count]);
    out.source.resize(firstOut[count]);
    if (withUVs) out.uvs.resize(3 * firstOut[count]);
    struct Corner {
        int vertex;
        Eigen::Vector2d uv;
    };
    cv::parallel_for_(cv::Range(0, int(count)), [&](const cv::Range& range) {
        for (int fi = range.start; fi < range.end; ++fi) {
            const size_t f = size_t(fi);
            size_t to = firstOut[f];
            const Eigen::Vector3i& triangle = pieces.faces[f];
            if (crossingAt[f] < 0) {
                out.faces[to] = triangle;
                out.source[to] = pieces.source[f];
                if (withUVs)
                    std::copy_n(pieces.uvs.begin() + std::ptrdiff_t(3 * f), 3, out.uvs.begin() + std::ptrdiff_t(3 * to));
                continue;
            }
            const std::array<double, 3>& d = distances[size_t(crossingAt[f])];
            const std::array<int, 3>& cutAt = cutVertexOf[size_t(crossingAt[f])];
            Corner in[4], outside[4];
            int inCount = 0, outCount = 0;
            for (int k = 0; k < 3; ++k) {
                const int next = (k + 1) % 3;
                const Corner corner{triangle[k], withUVs ? pieces.uvs[3 * f + size_t(k)] : Eigen::Vector2d::Zero()};
                if (d[size_t(k)] <= 0) in[inCount++] = corner;
                if (d[size_t(k)] >= 0) outside[outCount++] = corner;
                if (isCut(d[size_t(k)], d[size_t(next)])) {
                    const int vertex = cutAt[size_t(k)];
                    Corner cut{vertex, Eigen::Vector2d::Zero()};
                    if (withUVs) {
                        const Cut& where = cuts[size_t(vertex) - work.base - made];
                        const double local = triangle[k] == where.a ? where.t : 1.0 - where.t;
                        cut.uv = (1 - local) * pieces.uvs[3 * f + size_t(k)] + local * pieces.uvs[3 * f + size_t(next)];
                    }
                    in[inCount++] = cut;
                    outside[outCount++] = cut;
                }
            }
            for (const auto& [polygon, size] : {std::make_pair(in, inCount), std::make_pair(outside, outCount)})
                for (int k = 1; k + 1 < size; ++k, ++to) {
                    out.faces[to] = Eigen::Vector3i(polygon[0].vertex, polygon[k].vertex, polygon[k + 1].vertex);
                    out.source[to] = pieces.source[f];
                    if (withUVs) {
                        out.uvs[3 * to] = polygon[0].uv;
                        out.uvs[3 * to + 1] = polygon[k].uv;
                        out.uvs[3 * to + 2] = polygon[k + 1].uv;
                    }
                }
        }
    });
    pieces = std::move(out);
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
        : m_points(points), m_polygon(polygon), m_leafOf(polygon.size(), kNone) {
        for (size_t slot = 0; slot < polygon.size(); ++slot) {
            const Eigen::Vector2d& p = points[size_t(polygon[slot])];
            m_scale = std::max(m_scale, p.cwiseAbs().maxCoeff());
            // A corner that is not finite passes no inside test: it needs no place.
            if (p.allFinite()) m_order.push_back(slot);
        }
        if (m_order.empty()) return;
        m_nodes.resize(1);
        build(0, 0, m_order.size(), kNone);
        // The corners again in the order of the leaves, so that a leaf reads one short run.
        m_sorted.reserve(m_order.size());
        m_placeOf.assign(polygon.size(), kNone);
        for (size_t k = 0; k < m_order.size(); ++k) {
            m_sorted.push_back(point(m_order[k]));
            m_placeOf[m_order[k]] = k;
        }
        m_sortedAlive.assign(m_order.size(), 1);
    }

    /// Takes a corner out. The boxes shrink to the corners that remain: clipping leaves long
    /// empty slivers behind, and boxes that still spanned them let the search into every
    /// subtree along an ear's sides.
    void remove(size_t slot) {
        size_t node = m_leafOf[slot];
        if (node == kNone) return;
        m_sortedAlive[m_placeOf[slot]] = 0;
        for (size_t up = node; up != kNone; up = m_nodes[up].parent) --m_nodes[up].alive;
        // A corner inside its leaf's box leaves every box as it was.
        const Eigen::Vector2d& gone = m_sorted[m_placeOf[slot]];
        {
            Node& leaf = m_nodes[node];
            if (leaf.low.x() < gone.x() && gone.x() < leaf.high.x() && leaf.low.y() < gone.y() &&
                gone.y() < leaf.high.y())
                return;
            bool first = true;
            for (size_t k = leaf.begin; k < leaf.end; ++k) {
                if (!m_sortedAlive[k]) continue;
                const Eigen::Vector2d& p = m_sorted[k];
                leaf.low = first ? p : Eigen::Vector2d(leaf.low.cwiseMin(p));
                leaf.high = first ? p : Eigen::Vector2d(leaf.high.cwiseMax(p));
                first = false;
            }
        }
        for (node = m_nodes[node].parent; node != kNone; node = m_nodes[node].parent) {
            Node& inner = m_nodes[node];
            const Node& left = m_nodes[inner.first];
            const Node& right = m_nodes[inner.first + 1];
            Eigen::Vector2d low, high;
            if (left.alive == 0 || right.alive == 0) {
                const Node& only = left.alive == 0 ? right : left;
                low = only.low;
                high = only.high;
            } else {
                low = left.low.cwiseMin(right.low);
                high = left.high.cwiseMax(right.high);
            }
            if (low == inner.low && high == inner.high) break;
            inner.low = low;
            inner.high = high;
        }
    }

    /// Whether a remaining corner other than at a, b or c lies in the triangle abc (counter-
    /// clockwise), its sides widened by `tiny` in cross-product units; b is corner `slotB`.
    bool anyInside(const Eigen::Vector2d& pa, const Eigen::Vector2d& pb, const Eigen::Vector2d& pc, size_t slotB,
                   double tiny) const {
        if (m_order.empty()) return false;
        const std::array<std::pair<Eigen::Vector2d, Eigen::Vector2d>, 3> sides = {
            std::make_pair(pa, Eigen::Vector2d(pb - pa)), std::make_pair(pb, Eigen::Vector2d(pc - pb)),
            std::make_pair(pc, Eigen::Vector2d(pa - pc))};
        std::array<double, 3> reach{};
        for (int k = 0; k < 3; ++k)
            reach[size_t(k)] = -tiny - 1e-12 * (sides[size_t(k)].second.cwiseAbs().sum()) * (2.0 * m_scale + 1.0);
        // Every point the test takes lies within `margin` of the triangle's bounding box: the
        // widened sides meet at most tiny * perimeter / (twice the area) from its corners, and
        // rounding moves a test by far less than the second term.
        const double twiceArea = cross2(pb - pa, pc - pb);
        const double perimeter = (pb - pa).norm() + (pc - pb).norm() + (pa - pc).norm();
        const double margin = twiceArea > 0 ? 2.0 * tiny * perimeter / twiceArea + 1e-12 * (2.0 * m_scale + 1.0)
                                            : std::numeric_limits<double>::infinity();
        const Eigen::Vector2d boxLow = pa.cwiseMin(pb).cwiseMin(pc).array() - margin;
        const Eigen::Vector2d boxHigh = pa.cwiseMax(pb).cwiseMax(pc).array() + margin;
        // The search starts at the smallest subtree around b whose cell holds all of that box:
        // the corners outside it lie outside the box. A node's first box lies in its cell, and
        // strictly within it no corner of another subtree can lie.
        size_t root = m_leafOf[slotB];
        if (!(std::isfinite(boxLow.x()) && std::isfinite(boxLow.y()) && std::isfinite(boxHigh.x()) &&
              std::isfinite(boxHigh.y())))
            root = 0;
        auto holdsBox = [&](const Node& node) {
            return node.cellLow.x() < boxLow.x() && node.cellLow.y() < boxLow.y() && boxHigh.x() < node.cellHigh.x() &&
                   boxHigh.y() < node.cellHigh.y();
        };
        while (root != kNone && root != 0 && !holdsBox(m_nodes[root])) root = m_nodes[root].parent;
        if (root == kNone) root = 0;
        std::vector<size_t>& stack = m_stack;
        stack.assign(1, root);
        while (!stack.empty()) {
            const Node& node = m_nodes[stack.back()];
            stack.pop_back();
            if (node.alive == 0) continue;
            if (node.low.x() > boxHigh.x() || node.low.y() > boxHigh.y() || node.high.x() < boxLow.x() ||
                node.high.y() < boxLow.y())
                continue;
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
                if (!m_sortedAlive[k]) continue;
                const Eigen::Vector2d& p = m_sorted[k];
                auto same = [&](const Eigen::Vector2d& q) { return p.x() == q.x() && p.y() == q.y(); };
                if (same(pa) || same(pb) || same(pc)) continue;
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
        Eigen::Vector2d low, high;          // around the corners left in the subtree
        Eigen::Vector2d cellLow, cellHigh;  // around all it had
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
        node.cellLow = node.low;
        node.cellHigh = node.high;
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
    std::vector<size_t> m_leafOf, m_order, m_placeOf;
    std::vector<Eigen::Vector2d> m_sorted;  // the corners in m_order
    std::vector<char> m_sortedAlive;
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
        return !tree.anyInside(pa, pb, pc, i, tiny);
    };

    // Clipping goes in rounds. A corner is tested again only once a neighbour has gone (its
    // triangle changed), and not in the round that took the neighbour, so that a smooth run
    // loses every other corner per round and the ears stay small. Walking the outline from the
    // last ear instead retested every reflex corner on every pass and fanned out in ever longer
    // slivers: a cap of 64 k corners took a tenth of a second.
    std::vector<size_t> candidates(count), later;
    std::iota(candidates.begin(), candidates.end(), size_t(0));
    std::vector<char> gone(count, 0), listed(count, 1);
    std::vector<size_t> touched(count, std::numeric_limits<size_t>::max());  // the round a neighbour went
    bool everyCorner = true;  // whether this round tests every corner left
    for (size_t round = 0; left > 3; ++round) {
        later.clear();
        for (const size_t i : candidates) {
            if (gone[i]) continue;
            if (touched[i] == round) {
                later.push_back(i);
                continue;
            }
            listed[i] = 0;
            if (left <= 3 || !isEar(i)) continue;
            triangles.push_back({polygon[previous[i]], polygon[i], polygon[next[i]]});
            const size_t before = previous[i], after = next[i];
            remove(i);
            gone[i] = 1;
            for (const size_t neighbour : {before, after}) {
                touched[neighbour] = round;
                if (!listed[neighbour]) {
                    listed[neighbour] = 1;
                    later.push_back(neighbour);
                }
            }
        }
        if (left <= 3) break;
        if (!later.empty()) {
            std::swap(candidates, later);
            everyCorner = false;
            continue;
        }
        // No corner changed, yet ears may have been freed of corners that lay in them:
        // test them all. If that found none either, the rest is degenerate (collinear or
        // touching): drop its flattest corner.
        if (everyCorner) {
            size_t flattest = head;
            double best = std::numeric_limits<double>::infinity();
            size_t i = head;
            for (size_t step = 0; step < left; ++step, i = next[i]) {
                const Eigen::Vector2d& pa = points[polygon[previous[i]]];
                const Eigen::Vector2d& pb = points[polygon[i]];
                const Eigen::Vector2d& pc = points[polygon[next[i]]];
                const double turn = std::abs(cross2(pb - pa, pc - pb));
                if (turn < best) best = turn, flattest = i;
            }
            const size_t before = previous[flattest], after = next[flattest];
            remove(flattest);
            gone[flattest] = 1;
            candidates.assign({before, after});
            listed[before] = listed[after] = 1;
            everyCorner = false;
            continue;
        }
        candidates.clear();
        size_t i = head;
        for (size_t step = 0; step < left; ++step, i = next[i]) {
            candidates.push_back(i);
            listed[i] = 1;
        }
        everyCorner = true;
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
/// Boundary edges that lie on one box face, each to be taken once, as a map from the vertex
/// an edge leaves to the one it reaches: the first edge left of a vertex is taken first, and
/// the smallest vertex with edges left is the first.
class PendingEdges {
public:
    /// `edges` as (from, to) in the order found; `scratch` has a -1 for every vertex and gets
    /// them back when this goes.
    PendingEdges(std::vector<std::pair<int, int>> edges, std::vector<int>& scratch)
        : m_edges(std::move(edges)), m_firstOf(scratch) {
        std::stable_sort(m_edges.begin(), m_edges.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = m_edges.size(); i-- > 0;) m_firstOf[size_t(m_edges[i].first)] = int(i);
    }
    ~PendingEdges() {
        for (const auto& edge : m_edges) m_firstOf[size_t(edge.first)] = -1;
    }
    PendingEdges(const PendingEdges&) = delete;
    PendingEdges& operator=(const PendingEdges&) = delete;

    const std::vector<std::pair<int, int>>& all() const { return m_edges; }
    bool empty() { return first() == m_edges.size(); }
    /// The edge taken next from `from`, or none (size of all()).
    size_t find(int from) const {
        const int at = m_firstOf[size_t(from)];
        return at >= 0 && size_t(at) < m_edges.size() && m_edges[size_t(at)].first == from ? size_t(at)
                                                                                             : m_edges.size();
    }
    size_t first() {
        while (m_head < m_edges.size() && taken(m_head)) ++m_head;
        return m_head;
    }
    /// Takes edge `at`, which find() or first() gave.
    void take(size_t at) { ++m_firstOf[size_t(m_edges[at].first)]; }

private:
    bool taken(size_t at) const { return int(at) < m_firstOf[size_t(m_edges[at].first)]; }

    std::vector<std::pair<int, int>> m_edges;
    std::vector<int>& m_firstOf;  // per vertex: its next edge to take
    size_t m_head = 0;
};

/// Caps the closed boundary loops that lie on one face of the box; returns the loops that
/// could not be closed.
int capFaces(Work& work, const Box& box, bool discardInside) {
    const double tolerance = 4.0 * box.tolerance;
    auto onFace = [&](const Eigen::Vector3d& q, int face) {
        if (std::abs(box.faceDistance(q, face)) > tolerance) return false;
        for (int other = 0; other < 6; ++other)
            if (other / 2 != face / 2 && box.faceDistance(q, other) > tolerance) return false;
        return true;
    };
    // The faces each vertex lies on: only an edge between two vertices on one face can bound
    // a cap there, and only those edges are counted.
    std::vector<uint8_t> facesOf(work.size());
    cv::parallel_for_(cv::Range(0, int(facesOf.size())), [&](const cv::Range& range) {
        for (int v = range.start; v < range.end; ++v) {
            const Eigen::Vector3d q = work.boxPoint(v);
            uint8_t mask = 0;
            for (int face = 0; face < 6; ++face)
                if (onFace(q, face)) mask = uint8_t(mask | (1 << face));
            facesOf[size_t(v)] = mask;
        }
    });
    // Boundary edges: used by one triangle only, in that triangle's direction.
    struct Candidate {
        int from, to, third, uses;  // third: the other corner of the (first) triangle using it
    };
    std::vector<Candidate> candidates;
    {
        EdgeTable slotOf(work.faces.size() / 2);
        for (const Eigen::Vector3i& f : work.faces)
            for (int k = 0; k < 3; ++k) {
                const int from = f[k], to = f[(k + 1) % 3];
                if (!(facesOf[size_t(from)] & facesOf[size_t(to)])) continue;
                auto [slot, isNew] = slotOf.emplace(edgeKey(from, to), int(candidates.size()));
                if (isNew) candidates.push_back({from, to, f[(k + 2) % 3], 0});
                ++candidates[size_t(*slot)].uses;
            }
    }
    std::array<std::vector<std::pair<int, int>>, 6> edgesOn;
    for (const Candidate& edge : candidates) {
        if (edge.uses != 1) continue;
        int shared = facesOf[size_t(edge.from)] & facesOf[size_t(edge.to)];
        // An edge along a box edge lies on two faces. The triangle it bounds may lie in the
        // plane of one of them (a mesh with walls on the box's faces): the cut is capped on
        // the other, not over the wall.
        const Eigen::Vector3d third = work.boxPoint(edge.third);
        int across = shared;
        for (int face = 0; face < 6; ++face)
            if (std::abs(box.faceDistance(third, face)) <= tolerance) across &= ~(1 << face);
        if (across) shared = across;
        for (int face = 0; face < 6; ++face)
            if (shared & (1 << face)) {
                edgesOn[size_t(face)].emplace_back(edge.from, edge.to);
                break;
            }
    }
    candidates = {};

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
                const Eigen::Vector3d a = work.position(t[0]);
                const Eigen::Vector3d n = (work.position(t[1]) - a).cross(work.position(t[2]) - a);
                work.faceNormals.push_back(n.norm() > 0 ? Eigen::Vector3d(n.normalized()) : n);
            }
        }
    };

    // Per vertex, shared by the faces: where its first pending edge is, whether an edge
    // arrives at it, and its place in the plane of the face being capped.
    std::vector<int> firstEdgeOf(work.size(), -1);
    std::vector<char> arrives(work.size(), 0);
    std::vector<Eigen::Vector2d> points;
    std::array<bool, 6> capped{};
    for (int pass = 0; pass < 3; ++pass) {
        bool cappedAny = false;
        for (int face = 0; face < 6; ++face) {
            if (capped[face]) continue;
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
            auto onOutline = [&](int v) { return nearestOnOutline(plane(work.boxPoint(v))).second <= tolerance; };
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
            PendingEdges pending(std::move(edgesOn[size_t(face)]), firstEdgeOf);
            for (const auto& edge : pending.all()) arrives[size_t(edge.second)] = 1;
            std::vector<std::vector<int>> chains, loops;
            auto follow = [&](size_t it) {
                std::vector<int> chain{pending.all()[it].first};
                int at = pending.all()[it].second;
                pending.take(it);
                while (at != chain.front()) {
                    chain.push_back(at);
                    const size_t next = pending.find(at);
                    if (next == pending.all().size()) return std::make_pair(chain, false);
                    at = pending.all()[next].second;
                    pending.take(next);
                }
                return std::make_pair(chain, true);
            };
            // Following a chain removes only edges that some edge arrives at, so the starts can
            // be listed once, in order, rather than searched for again after every chain.
            std::vector<int> starts;
            for (const auto& edge : pending.all())
                if (!arrives[size_t(edge.first)]) starts.push_back(edge.first);
            for (const auto& edge : pending.all()) arrives[size_t(edge.second)] = 0;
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
                auto [loop, closed] = follow(pending.first());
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
                startAt[c] = along(plane(work.boxPoint(chains[c].front())));
                endAt[c] = along(plane(work.boxPoint(chains[c].back())));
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

            points.resize(work.size());
            for (const auto* group : {&outlines, &loops})
                for (const auto& loop : *group)
                    for (int v : loop) points[size_t(v)] = plane(work.boxPoint(v));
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
    const std::vector<Eigen::Vector3d>& meshVertices = mesh.vertices();
    const std::vector<Eigen::Vector3i>& meshFaces = mesh.faces();
    const bool withUVs = mesh.hasTriangleUVs(), withFaceNormals = mesh.hasFaceNormals();
    Work work;
    work.box = &box;
    work.baseVertices = &meshVertices;
    work.baseNormals = mesh.hasVertexNormals() ? &mesh.vertexNormals() : nullptr;
    work.baseColors = mesh.hasVertexColors() ? &mesh.vertexColors() : nullptr;
    work.base = meshVertices.size();

    // Which side of each face plane every vertex is on: bit k inside face k, bit k + 6
    // outside it (neither: on it, or not finite).
    std::vector<uint16_t> sides(meshVertices.size());
    cv::parallel_for_(cv::Range(0, int(sides.size())), [&](const cv::Range& range) {
        for (int v = range.start; v < range.end; ++v) {
            const Eigen::Vector3d q = box.inBox(meshVertices[size_t(v)]);
            uint16_t side = 0;
            for (int face = 0; face < 6; ++face) {
                const double d = box.faceDistance(q, face);
                if (std::abs(d) <= box.tolerance) continue;
                if (d < 0) side = uint16_t(side | (1 << face));
                if (d > 0) side = uint16_t(side | (1 << (face + 6)));
            }
            sides[size_t(v)] = side;
        }
    });
    // A triangle that crosses no face plane stays whole; its centroid tells whether it stays.
    enum : uint8_t { kGone, kKept, kCrossing };
    std::vector<uint8_t> fate(meshFaces.size());
    cv::parallel_for_(cv::Range(0, int(fate.size())), [&](const cv::Range& range) {
        for (int f = range.start; f < range.end; ++f) {
            const Eigen::Vector3i& t = meshFaces[size_t(f)];
            const int side = sides[size_t(t[0])] | sides[size_t(t[1])] | sides[size_t(t[2])];
            if (side & (side >> 6) & 0x3f) {
                fate[size_t(f)] = kCrossing;
                continue;
            }
            const Eigen::Vector3d centroid = (box.inBox(meshVertices[size_t(t[0])]) +
                                              box.inBox(meshVertices[size_t(t[1])]) +
                                              box.inBox(meshVertices[size_t(t[2])])) /
                                             3.0;
            fate[size_t(f)] = box.contains(centroid) == discardInside ? kGone : kKept;
        }
    });
    work.sides = &sides;

    // Only the crossing triangles are split, face plane by face plane; every piece then lies
    // on one side of each plane, and its centroid tells which.
    Pieces pieces;
    const size_t crossing = size_t(std::count(fate.begin(), fate.end(), uint8_t(kCrossing)));
    pieces.faces.reserve(crossing);
    pieces.source.reserve(crossing);
    if (withUVs) pieces.uvs.reserve(3 * crossing);
    for (size_t f = 0; f < meshFaces.size(); ++f) {
        if (fate[f] != kCrossing) continue;
        pieces.faces.push_back(meshFaces[f]);
        pieces.source.push_back(int(f));
        if (withUVs)
            pieces.uvs.insert(pieces.uvs.end(), mesh.triangleUVs().begin() + std::ptrdiff_t(3 * f),
                              mesh.triangleUVs().begin() + std::ptrdiff_t(3 * f + 3));
    }
    if (!pieces.faces.empty())
        for (int face = 0; face < 6; ++face) splitAtFace(work, pieces, box, face);
    std::vector<char> pieceKept(pieces.faces.size());
    cv::parallel_for_(cv::Range(0, int(pieceKept.size())), [&](const cv::Range& range) {
        for (int p = range.start; p < range.end; ++p) {
            const Eigen::Vector3i& t = pieces.faces[size_t(p)];
            const Eigen::Vector3d centroid = (work.boxPoint(t[0]) + work.boxPoint(t[1]) + work.boxPoint(t[2])) / 3.0;
            pieceKept[size_t(p)] = box.contains(centroid) != discardInside;
        }
    });

    // The triangles kept, in the mesh's order, each crossing one replaced by its pieces.
    size_t keptCount = 0;
    for (uint8_t f : fate) keptCount += f == kKept;
    keptCount += size_t(std::count(pieceKept.begin(), pieceKept.end(), char(1)));
    work.faces.reserve(keptCount);
    if (withUVs) work.uvs.reserve(3 * keptCount);
    if (withFaceNormals) work.faceNormals.reserve(keptCount);
    for (size_t f = 0, p = 0; f < meshFaces.size(); ++f) {
        if (fate[f] == kKept) {
            work.faces.push_back(meshFaces[f]);
            if (withUVs)
                work.uvs.insert(work.uvs.end(), mesh.triangleUVs().begin() + std::ptrdiff_t(3 * f),
                                mesh.triangleUVs().begin() + std::ptrdiff_t(3 * f + 3));
            if (withFaceNormals) work.faceNormals.push_back(mesh.faceNormals()[f]);
            continue;
        }
        for (; p < pieces.faces.size() && size_t(pieces.source[p]) == f; ++p) {
            if (!pieceKept[p]) continue;
            work.faces.push_back(pieces.faces[p]);
            if (withUVs)
                work.uvs.insert(work.uvs.end(), pieces.uvs.begin() + std::ptrdiff_t(3 * p),
                                pieces.uvs.begin() + std::ptrdiff_t(3 * p + 3));
            if (withFaceNormals) work.faceNormals.push_back(mesh.faceNormals()[f]);
        }
    }
    fate = {};
    pieces = {};

    int open = 0;
    if (closeHoles) open = capFaces(work, box, discardInside);
    if (openLoops) *openLoops = open;

    // Only the vertices some triangle uses stay, in their order.
    const size_t total = work.size();
    std::vector<int> newIndex(total, 0);
    for (const Eigen::Vector3i& t : work.faces)
        for (int k = 0; k < 3; ++k) newIndex[size_t(t[k])] = 1;
    int used = 0;
    for (int& index : newIndex) index = index ? used++ : -1;
    std::vector<Eigen::Vector3d> vertices(static_cast<size_t>(used));
    std::vector<Eigen::Vector3d> normals(work.baseNormals ? static_cast<size_t>(used) : 0);
    std::vector<Eigen::Vector3d> colors(work.baseColors ? static_cast<size_t>(used) : 0);
    cv::parallel_for_(cv::Range(0, int(total)), [&](const cv::Range& range) {
        for (int v = range.start; v < range.end; ++v) {
            const int to = newIndex[size_t(v)];
            if (to < 0) continue;
            vertices[size_t(to)] = work.position(v);
            if (work.baseNormals) normals[size_t(to)] = work.normal(v);
            if (work.baseColors) colors[size_t(to)] = work.color(v);
        }
    });
    cv::parallel_for_(cv::Range(0, int(work.faces.size())), [&](const cv::Range& range) {
        for (int f = range.start; f < range.end; ++f) {
            Eigen::Vector3i& t = work.faces[size_t(f)];
            t = Eigen::Vector3i(newIndex[size_t(t[0])], newIndex[size_t(t[1])], newIndex[size_t(t[2])]);
        }
    });
    Mesh result;
    result.setVertices(std::move(vertices));
    result.setFaces(std::move(work.faces));
    if (work.baseNormals) result.setVertexNormals(std::move(normals));
    if (work.baseColors) result.setVertexColors(std::move(colors));
    if (withUVs) result.setTriangleUVs(std::move(work.uvs));
    if (withFaceNormals) result.setFaceNormals(std::move(work.faceNormals));
    return result;
}

}  // namespace Tervalon::BoxCut
