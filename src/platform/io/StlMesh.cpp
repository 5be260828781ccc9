#include "platform/io/StlMesh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace Tervalon::StlMesh {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits from `i` on, at most `most` of them (the rest are skipped); their count in `read`.
uint64_t digits(std::string_view word, size_t& i, unsigned most, unsigned& read) {
    uint64_t value = 0;
    read = 0;
    for (; i < word.size() && isDigit(word[i]); ++i)
        if (read < most) value = 10 * value + uint64_t(word[i] - '0'), ++read;
    return value;
}

// The single-precision float nearest to 10^e for |e| <= 38, as the C library's powf gives it.
float powerOfTen(int e) {
    static const auto table = [] {
        std::array<float, 77> values{};
        for (int k = -38; k <= 38; ++k) values[size_t(k + 38)] = std::strtof(("1e" + std::to_string(k)).c_str(), nullptr);
        return values;
    }();
    return table[size_t(e + 38)];
}

uint32_t bitsOf(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    return value == 0.0f ? 0 : bits;  // -0 and 0 are one position
}

uint64_t hashOf(const float* p) {
    uint64_t h = bitsOf(p[0]) * 0x9E3779B97F4A7C15ull;
    h ^= (h >> 29) + bitsOf(p[1]) * 0xC2B2AE3D27D4EB4Full;
    h ^= (h >> 31) + bitsOf(p[2]) * 0x165667B19E3779F9ull;
    return h ^ (h >> 32);
}

bool samePosition(const float* a, const float* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// Open3D's comparison of two normals, in single precision as it makes it.
float squaredDistance(const float* a, const float* b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Open addressing over indices into a caller's array: the caller hashes and compares.
class IndexTable {
public:
    explicit IndexTable(size_t entries) {
        size_t capacity = 16;
        while (capacity < 2 * entries) capacity *= 2;
        m_slots.assign(capacity, -1);
        m_mask = capacity - 1;
    }
    // The slot holding an index for which `same` holds, or the empty slot where it belongs.
    template <class Same>
    int32_t& find(uint64_t hash, Same same) {
        size_t slot = size_t(hash) & m_mask;
        while (m_slots[slot] >= 0 && !same(m_slots[slot])) slot = (slot + 1) & m_mask;
        return m_slots[slot];
    }

private:
    std::vector<int32_t> m_slots;
    size_t m_mask = 0;
};

// Whether no two of `points` (all distinct) lie within `radius` of each other; false too when
// they crowd so that finding out would take long. A grid of about one point a cell: a point
// is compared with the points of its cell, and of a neighbouring cell when it lies within
// `radius` of their common face.
bool apart(const std::vector<Eigen::Vector3f>& points, double radius) {
    const size_t n = points.size();
    if (n < 2) return true;
    // The cells are sized by the middle 98 % of the points on each axis: a stray point far
    // away would make them so large that all the others crowd into a few.
    Eigen::Vector3d low, high;
    std::vector<float> axis(n);
    for (int k = 0; k < 3; ++k) {
        for (size_t i = 0; i < n; ++i) axis[i] = points[i][k];
        std::nth_element(axis.begin(), axis.begin() + ptrdiff_t(n / 100), axis.end());
        low[k] = axis[n / 100];
        std::nth_element(axis.begin(), axis.begin() + ptrdiff_t(n - 1 - n / 100), axis.end());
        high[k] = axis[n - 1 - n / 100];
    }
    const double cell = std::max(64 * radius, (high - low).norm() / std::sqrt(double(n)));
    using Cell = std::array<int64_t, 3>;
    // A point so far away that its cell is out of range shares the last cell of the range with
    // the others there: it is more than a cell from every point of the range.
    constexpr double kFarthest = double(int64_t(1) << 40);
    auto cellOf = [&](const Eigen::Vector3f& p, Eigen::Vector3d& within) {
        Cell c;
        for (int k = 0; k < 3; ++k) {
            const double t = std::floor((double(p[k]) - low[k]) / cell);
            const double kept = std::clamp(t, -kFarthest, kFarthest);
            c[size_t(k)] = int64_t(kept);
            // A point outside the range has no neighbour within `radius` across a face.
            within[k] = kept == t ? double(p[k]) - low[k] - t * cell : cell / 2;
        }
        return c;
    };
    auto hashOfCell = [](const Cell& c) {
        uint64_t h = uint64_t(c[0]) * 0x9E3779B97F4A7C15ull;
        h ^= (h >> 29) + uint64_t(c[1]) * 0xC2B2AE3D27D4EB4Full;
        h ^= (h >> 31) + uint64_t(c[2]) * 0x165667B19E3779F9ull;
        return h ^ (h >> 32);
    };
    std::vector<Cell> cells(n);
    std::vector<int32_t> next(n, -1);
    IndexTable heads(n);
    Eigen::Vector3d within;
    for (size_t i = 0; i < n; ++i) {
        cells[i] = cellOf(points[i], within);
        int32_t& head = heads.find(hashOfCell(cells[i]), [&](int32_t j) { return cells[size_t(j)] == cells[i]; });
        next[i] = head;
        head = int32_t(i);
    }
    const double radius2 = radius * radius;
    double work = 0;
    const double budget = 64.0 * double(n) + 1e6;
    for (size_t i = 0; i < n; ++i) {
        const Cell c = cellOf(points[i], within);
        int from[3], to[3];
        for (int k = 0; k < 3; ++k) {
            from[k] = within[k] < radius ? -1 : 0;
            to[k] = cell - within[k] < radius ? 1 : 0;
        }
        for (int dx = from[0]; dx <= to[0]; ++dx)
            for (int dy = from[1]; dy <= to[1]; ++dy)
                for (int dz = from[2]; dz <= to[2]; ++dz) {
                    const Cell neighbour = {c[0] + dx, c[1] + dy, c[2] + dz};
                    const int32_t head =
                        heads.find(hashOfCell(neighbour), [&](int32_t j) { return cells[size_t(j)] == neighbour; });
                    for (int32_t j = head; j >= 0; j = next[size_t(j)]) {
                        if (size_t(j) == i) continue;
                        if ((points[i] - points[size_t(j)]).cast<double>().squaredNorm() < radius2) return false;
                        if (++work > budget) return false;
                    }
                }
    }
    return true;
}

}  // namespace

std::optional<float> parseNumber(std::string_view word) {
    size_t i = 0;
    const bool negative = !word.empty() && word[0] == '-';
    if (!word.empty() && (word[0] == '-' || word[0] == '+')) ++i;
    const bool point = i < word.size() && word[i] == '.';
    if (!(i < word.size() && isDigit(word[i])) && !(point && i + 1 < word.size() && isDigit(word[i + 1])))
        return std::nullopt;
    float value = 0;
    unsigned read = 0;
    if (!point) {
        const uint64_t whole = digits(word, i, 19, read);
        if (read > 18) return std::nullopt;  // Open3D reads a number too large for 64 bits as 0
        value = float(whole);
    }
    if (i + 1 < word.size() && word[i] == '.' && isDigit(word[i + 1])) {
        ++i;
        static constexpr double kTenths[16] = {0.0,  1e-1, 1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                               1e-8, 1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15};
        const uint64_t fraction = digits(word, i, 15, read);
        value += float(double(fraction) * kTenths[read]);
    } else if (i < word.size() && word[i] == '.') {
        ++i;
    }
    if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
        ++i;
        const bool negativeExponent = i < word.size() && word[i] == '-';
        if (i < word.size() && (word[i] == '-' || word[i] == '+')) ++i;
        if (!(i < word.size() && isDigit(word[i]))) return std::nullopt;
        const uint64_t exponent = digits(word, i, 4, read);
        if (read > 3 || exponent > 38) return std::nullopt;
        value *= powerOfTen(negativeExponent ? -int(exponent) : int(exponent));
    }
    if (i != word.size()) return std::nullopt;
    if (!std::isfinite(value) || (value != 0 && std::fabs(value) < std::numeric_limits<float>::min()))
        return std::nullopt;
    return negative ? -value : value;
}

std::optional<Joined> join(const std::vector<Corner>& corners) {
    // Assimp's test is "not equal when the squared distance exceeds 1e-10"; sums that close
    // to it may round either way.
    constexpr float kSure = 0.9e-10f, kUnsure = 1.1e-10f;
    // Distinct positions closer than this may be merged; Assimp merges within 1e-5.
    constexpr double kApart = 4e-5;
    if (corners.empty() || corners.size() % 3 != 0 || corners.size() > size_t(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    for (const Corner& c : corners)
        if (!std::isfinite(c.normal[0]) || !std::isfinite(c.normal[1]) || !std::isfinite(c.normal[2]))
            return std::nullopt;
    std::vector<const Corner*> vertices;  // the first corner of each vertex
    std::vector<int32_t> nextAtPosition;  // the next vertex at the same position
    std::vector<Eigen::Vector3f> positions;  // distinct
    std::vector<int32_t> vertexOfCorner(corners.size());
    IndexTable table(corners.size());
    for (size_t k = 0; k < corners.size(); ++k) {
        const Corner& c = corners[k];
        int32_t& head = table.find(hashOf(c.position),
                                   [&](int32_t v) { return samePosition(vertices[size_t(v)]->position, c.position); });
        int32_t match = -1, last = -1;
        for (int32_t v = head; v >= 0; last = v, v = nextAtPosition[size_t(v)]) {
            const float d2 = squaredDistance(c.normal, vertices[size_t(v)]->normal);
            if (d2 <= kSure) {
                if (match >= 0) return std::nullopt;  // which one Open3D takes depends on its search
                match = v;
            } else if (d2 <= kUnsure) {
                return std::nullopt;
            }
        }
        if (match < 0) {
            match = int32_t(vertices.size());
            vertices.push_back(&c);
            nextAtPosition.push_back(-1);
            if (last >= 0) {
                nextAtPosition[size_t(last)] = match;
            } else {
                head = match;
                positions.emplace_back(c.position[0], c.position[1], c.position[2]);
            }
        }
        vertexOfCorner[k] = match;
    }
    if (!apart(positions, kApart)) return std::nullopt;
    Joined joined;
    joined.positions.reserve(vertices.size());
    joined.normals.reserve(vertices.size());
    for (const Corner* c : vertices) {
        joined.positions.emplace_back(c->position[0], c->position[1], c->position[2]);
        joined.normals.emplace_back(c->normal[0], c->normal[1], c->normal[2]);
    }
    joined.triangles.reserve(corners.size() / 3);
    for (size_t k = 0; k < corners.size(); k += 3)
        joined.triangles.emplace_back(vertexOfCorner[k], vertexOfCorner[k + 1], vertexOfCorner[k + 2]);
    return joined;
}

}  // namespace Tervalon::StlMesh
