#include "platform/vision/calibration_algorithms/TargetDetection.h"
#include "platform/data/LibraryFailure.h"

#include "platform/core/Parallel.h"
#include "platform/vision/calibration_algorithms/TargetLayout.h"
#include "platform/vision/markers/MarkerOpenCV.h"

#include <apriltag/apriltag.h>
#include <fmt/format.h>
#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace Tervalon::TargetDetection {

using MC = MarkerConfiguration;

namespace {

/// A square marker seen in the image: its id and corners, clockwise from its top-left one.
struct SeenMarker {
    int id = 0;
    std::array<cv::Point2f, 4> corners;
};

/// The gray value at (x, y), pixel centres at integers, interpolated bilinearly; false
/// where its four neighbours are not all in the image.
bool grayAt(const cv::Mat& gray, double x, double y, double& value) {
    const double fx = std::floor(x), fy = std::floor(y);
    const int x0 = int(fx), y0 = int(fy);
    if (x0 < 0 || y0 < 0 || x0 + 1 >= gray.cols || y0 + 1 >= gray.rows) return false;
    const double ax = x - fx, ay = y - fy;
    const uint8_t* row0 = gray.ptr<uint8_t>(y0) + x0;
    const uint8_t* row1 = gray.ptr<uint8_t>(y0 + 1) + x0;
    value = (1.0 - ay) * ((1.0 - ax) * row0[0] + ax * row0[1]) + ay * ((1.0 - ax) * row1[0] + ax * row1[1]);
    return true;
}

/// The value at quantile `q` of `values` (the upper median at 0.5); NaN without values.
double quantileOf(std::vector<double> values, double q) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    const auto at = values.begin() + std::ptrdiff_t(std::min(values.size() - 1, size_t(q * double(values.size()))));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

/// The length of a marker's shortest side.
double shortestSide(const std::array<cv::Point2f, 4>& corners) {
    double shortest = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < 4; ++k) shortest = std::min(shortest, double(cv::norm(corners[(k + 1) % 4] - corners[k])));
    return shortest;
}

/// The homography from a marker's cells (a square `cells` across, one unit a cell, corner
/// (0, 0) at its first corner) to the image, through its four corners.
cv::Mat cellsToImage(const std::array<cv::Point2f, 4>& corners, float cells) {
    return cv::getPerspectiveTransform(std::vector<cv::Point2f>{{0, 0}, {cells, 0}, {cells, cells}, {0, cells}},
                                       std::vector<cv::Point2f>(corners.begin(), corners.end()));
}

/// A straight line n . p = d, n of unit length.
struct EdgeLine {
    cv::Point2d normal;
    double offset = 0.0;
};

/// A point found on an edge, its weight and how far along the edge it lies (0 at its start,
/// 1 at its end).
struct EdgePoint {
    cv::Point2d point;
    double weight = 0.0;
    double along = 0.0;
    double spread = 0.0;  ///< across the edge, in pixels: the standard deviation of its change
};

/// The weighted total-least-squares line of the points: through their centroid, along their
/// main axis. False for fewer than three points.
bool fitLine(const std::vector<EdgePoint>& points, EdgeLine& line) {
    if (points.size() < 3) return false;
    double sw = 0.0, sx = 0.0, sy = 0.0;
    for (const EdgePoint& p : points) {
        sw += p.weight;
        sx += p.weight * p.point.x;
        sy += p.weight * p.point.y;
    }
    const double mx = sx / sw, my = sy / sw;
    double cxx = 0.0, cxy = 0.0, cyy = 0.0;
    for (const EdgePoint& p : points) {
        const double dx = p.point.x - mx, dy = p.point.y - my;
        cxx += p.weight * dx * dx;
        cxy += p.weight * dx * dy;
        cyy += p.weight * dy * dy;
    }
    const double angle = 0.5 * std::atan2(2.0 * cxy, cxx - cyy);
    line.normal = cv::Point2d(-std::sin(angle), std::cos(angle));
    line.offset = line.normal.x * mx + line.normal.y * my;
    return true;
}

/// Of points found along one side of a marker, those on its one straight edge. Where a
/// cover hides part of the marker, the search along a side also finds the cover's edge
/// (border against cover) past the point where the cover cuts the side: each half of the
/// side and its middle propose the line through their points, and the points within
/// `tolerance` of the line with the most support (by weight) are kept.
std::vector<EdgePoint> straightEdge(const std::vector<EdgePoint>& points, double tolerance) {
    std::vector<EdgePoint> best;
    double bestWeight = 0.0;
    for (const auto& [from, to] : {std::pair(0.0, 0.5), std::pair(0.25, 0.75), std::pair(0.5, 1.0)}) {
        std::vector<EdgePoint> seed;
        for (const EdgePoint& p : points)
            if (p.along >= from && p.along <= to) seed.push_back(p);
        EdgeLine line;
        if (!fitLine(seed, line)) continue;
        // Twice: the line through the points it kept keeps those of the whole edge.
        std::vector<EdgePoint> kept;
        double weight = 0.0;
        for (int round = 0; round < 2; ++round) {
            kept.clear();
            weight = 0.0;
            for (const EdgePoint& p : points)
                if (std::abs(line.normal.dot(p.point) - line.offset) <= tolerance) {
                    kept.push_back(p);
                    weight += p.weight;
                }
            if (!fitLine(kept, line)) break;
        }
        if (weight > bestWeight) bestWeight = weight, best = kept;
    }
    return best;
}

/// Fewest pixels of a marker's side, between the margins kept from its ends, that are searched for its edge.
constexpr double kShortestSearch = 3.0;

/// Points of the outer edge of a square marker between its corners `a` and `b`, where its
/// border meets the surround on the side `outward` points to (a dark border in a bright
/// surround, or the other way round), in order from `a`. Along the side, away from its
/// ends, the brightness is sampled across the edge within `reach` pixels; where it changes
/// from the border's shade to the surround's is the edge point (the centroid of the change;
/// changes the other way belong to other edges), weighted by its contrast. `firstSearched`
/// and `lastSearched` receive how far along the side (0 to 1) the first and the last place
/// searched inside the image lie (1 and 0 when there was none).
std::vector<EdgePoint> edgePoints(const cv::Mat& gray, const cv::Point2d& a, const cv::Point2d& b,
                                  const cv::Point2d& outward, bool darkInside, double reach, double startMargin,
                                  double endMargin, double& firstSearched, double& lastSearched) {
    std::vector<EdgePoint> points;
    firstSearched = 1.0;
    lastSearched = 0.0;
    const double length = cv::norm(b - a);
    const cv::Point2d along = (b - a) / length;
    const double usable = length - startMargin - endMargin;
    if (usable < kShortestSearch) return points;
    constexpr double kStep = 0.25;  // across the edge, in pixels
    const int steps = int(std::ceil(reach / kStep));
    std::vector<double> profile(size_t(2 * steps + 1));
    const int samples = std::max(3, int(usable));
    for (int i = 0; i < samples; ++i) {
        const double position = startMargin + usable * (i + 0.5) / samples;
        const cv::Point2d base = a + along * position;
        bool inside = true;
        for (int j = -steps; j <= steps && inside; ++j) {
            const cv::Point2d q = base + outward * (j * kStep);
            inside = grayAt(gray, q.x, q.y, profile[size_t(j + steps)]);
        }
        if (!inside) continue;
        firstSearched = std::min(firstSearched, position / length);
        lastSearched = std::max(lastSearched, position / length);
        double rise = 0.0, moment = 0.0;
        for (int j = -steps; j < steps; ++j) {
            const double step = profile[size_t(j + steps + 1)] - profile[size_t(j + steps)];
            const double d = darkInside ? step : -step;
            if (d <= 0.0) continue;
            rise += d;
            moment += d * (j + 0.5) * kStep;
        }
        // A clear step between border and surround, not noise.
        if (rise < 10.0) continue;
        const double centre = moment / rise;
        double spread = 0.0;
        for (int j = -steps; j < steps; ++j) {
            const double step = profile[size_t(j + steps + 1)] - profile[size_t(j + steps)];
            const double d = darkInside ? step : -step;
            if (d > 0.0) spread += d * std::pow((j + 0.5) * kStep - centre, 2);
        }
        points.push_back({base + outward * centre, rise, position / length, std::sqrt(spread / rise)});
    }
    return points;
}

/// Whether the border of a square marker, `cellsAcross` cells across with its corners
/// `corners` (in the order they go round it), is whole: a cell wide all round, in the
/// border's shade. A cover that cuts a marker along a side leaves an outline whose side is
/// the cover's edge, a straight edge like the border's own, meeting the other sides where
/// they end, so the outline looks whole; only the border under that side, thinner than a
/// cell, shows that the side is not the marker's. Through the homography of the corners,
/// half a cell and three quarters of a cell in from each side are border; past the cover's
/// edge the second falls on the data cells next to the border, of the other shade somewhere
/// along most sides (a cut of more than a quarter of a cell). The other shade is the
/// surround's or the data cells' brightest. True where the cells are too small to tell
/// (blur would darken three quarters of a cell) or the marker shows no contrast.
bool borderIsWhole(const cv::Mat& gray, const std::array<cv::Point2f, 4>& corners, int cellsAcross, bool darkInside) {
    if (cellsAcross < 3 || shortestSide(corners) / cellsAcross < 2.5) return true;
    const float n = float(cellsAcross);
    const cv::Mat homography = cellsToImage(corners, n);
    std::vector<cv::Point2f> border, surround, data;
    for (int i = 0; i < cellsAcross; ++i) {
        const float t = float(i) + 0.5f;
        for (float depth : {0.5f, 0.75f})
            border.insert(border.end(), {{t, depth}, {n - depth, t}, {t, n - depth}, {depth, t}});
        surround.insert(surround.end(), {{t, -0.33f}, {n + 0.33f, t}, {t, n + 0.33f}, {-0.33f, t}});
    }
    for (int y = 1; y + 1 < cellsAcross; ++y)
        for (int x = 1; x + 1 < cellsAcross; ++x) data.emplace_back(float(x) + 0.5f, float(y) + 0.5f);
    // Brightness at the points, turned so that the border is the dark shade; points outside
    // the image are left out.
    auto values = [&](const std::vector<cv::Point2f>& at) {
        std::vector<cv::Point2f> inImage;
        cv::perspectiveTransform(at, inImage, homography);
        std::vector<double> result;
        for (const cv::Point2f& p : inImage) {
            double v = 0.0;
            if (grayAt(gray, p.x, p.y, v)) result.push_back(darkInside ? v : 255.0 - v);
        }
        return result;
    };
    const std::vector<double> ring = values(border);
    const double shade = quantileOf(ring, 0.5);
    const double other = std::max(quantileOf(values(surround), 0.5), quantileOf(values(data), 0.9));
    if (!(other - shade > 20.0)) return true;
    const double middle = 0.5 * (shade + other);
    return std::none_of(ring.begin(), ring.end(), [&](double v) { return v > middle; });
}

/// The contrast of the edge points of a side next to its start (or end): the median of the
/// rises of the few nearest to it; 0 without points.
double contrastNear(const std::vector<EdgePoint>& points, bool atStart) {
    std::vector<EdgePoint> sorted = points;
    std::sort(sorted.begin(), sorted.end(), [&](const EdgePoint& a, const EdgePoint& b) {
        return atStart ? a.along < b.along : a.along > b.along;
    });
    std::vector<double> rises;
    for (size_t i = 0; i < sorted.size() && i < 5; ++i) rises.push_back(sorted[i].weight);
    return rises.empty() ? 0.0 : quantileOf(rises, 0.5);
}

/// Where two sides of a marker meet, the weaker edge has at least this part of the stronger
/// one's contrast: both are the border against the same surround, in much the same light
/// over the few pixels between them. One with less than half is the border against a dark
/// cover's shade. Lighter covers are left to the border's and the cells' tests (see
/// borderIsWhole, cellsAsPrinted): a shadow's sharp edge across a corner may take away as
/// much light.
constexpr double kLeastContrastRatio = 0.5;

/// Whether the data cells of an ArUco-style marker, seen through the homography of its
/// corners (its top-left one first, as the search puts them), are where and as `id` of
/// `dictionary` prints them. A cover that cuts a marker along a side over cells of the
/// border's shade leaves the border whole (see borderIsWhole), but the outline it leaves
/// is shorter than the marker: the cells seen through it lie off their places, by as much
/// as the cut next to it. Each cell is looked at in its middle and, where cells are 4 pixels
/// or more, a quarter of a cell to either side along both axes: a cell off by more than a
/// quarter shows its neighbour's shade where the two differ. Not where `blur` (the spread
/// of the marker's edges, in pixels) passes a fifth of a cell: there a quarter of a cell
/// from the middle of a cell between two of the other shade already shows theirs (a focus
/// blur of 2 pixels on cells of 4.5 left 5 of 35 markers out). One cell may disagree (a
/// glint, a speck of dirt, which the decoding forgives too); more are a marker out of
/// place. True where the cells are too small to tell or the marker shows no contrast.
bool cellsAsPrinted(const cv::Mat& gray, const std::array<cv::Point2f, 4>& corners,
                    const cv::aruco::Dictionary& dictionary, int id, int borderBits, double blur) {
    const int bits = dictionary.markerSize;
    const int n = bits + 2 * borderBits;
    const double cell = shortestSide(corners) / n;
    if (cell < 2.5 || id < 0 || id >= dictionary.bytesList.rows || borderBits < 1) return true;
    const cv::Mat printed = cv::aruco::Dictionary::getBitsFromByteList(dictionary.bytesList.rowRange(id, id + 1), bits);
    const cv::Mat homography = cellsToImage(corners, float(n));
    std::vector<cv::Point2f> offsets{{0, 0}};
    if (cell >= 4.0 && blur <= 0.2 * cell)
        offsets.insert(offsets.end(), {{0.25f, 0}, {-0.25f, 0}, {0, 0.25f}, {0, -0.25f}});
    std::vector<cv::Point2f> at;
    for (int y = 0; y < bits; ++y)
        for (int x = 0; x < bits; ++x)
            for (const cv::Point2f& o : offsets)
                at.emplace_back(float(x + borderBits) + 0.5f + o.x, float(y + borderBits) + 0.5f + o.y);
    std::vector<cv::Point2f> inImage;
    cv::perspectiveTransform(at, inImage, homography);
    // The two shades: the median brightness of the cells' middles printed dark and light.
    std::vector<double> value(inImage.size(), -1.0), dark, light;
    for (size_t i = 0; i < inImage.size(); ++i) {
        if (!grayAt(gray, inImage[i].x, inImage[i].y, value[i])) value[i] = -1.0;
        if (i % offsets.size() != 0 || value[i] < 0.0) continue;
        const size_t c = i / offsets.size();
        (printed.at<uint8_t>(int(c) / bits, int(c) % bits) ? light : dark).push_back(value[i]);
    }
    if (dark.empty() || light.empty()) return true;
    const double darkShade = quantileOf(dark, 0.5), lightShade = quantileOf(light, 0.5);
    if (!(lightShade - darkShade > 20.0)) return true;
    const double middle = 0.5 * (darkShade + lightShade);
    int wrong = 0;
    for (size_t c = 0; c < size_t(bits * bits); ++c) {
        const bool isLight = printed.at<uint8_t>(int(c) / bits, int(c) % bits) != 0;
        for (size_t o = 0; o < offsets.size(); ++o) {
            const double v = value[c * offsets.size() + o];
            if (v >= 0.0 && (v > middle) != isLight) {
                ++wrong;
                break;
            }
        }
    }
    return wrong <= 1;
}

/// Refines the four corners of a square marker (in the order they go round it) to the
/// crossings of lines fitted to its outer edges; `cellsAcross` cells, border included, span
/// its side, and its border is dark unless `darkInside` is false. cornerSubPix suits the
/// X-shaped corners of a chessboard: at a marker's L-shaped corner it is pulled into the
/// dark square, the more the smaller the marker and the stronger the tilt. Edges are
/// searched no further than half a border cell to either side, so that the edges of the
/// cells next to the border do not disturb them. Each corner is where its two edges meet,
/// each edge's line fitted with the most weight next to that corner: lens distortion bends
/// a long edge, and its far end would carry the bend into the corner (one line through all
/// of the edge puts the corners of a large marker a tenth of a pixel outwards), while small
/// markers need every edge point against the noise.
///
/// False when the marker is not seen whole, so that its corners cannot be trusted: a
/// corner whose edges were not seen up to it (hidden under something, or cut off by a
/// cover, which leaves its outline a corner on the cover's edge), or whose edges meet
/// further from its outline's corner than that corner's error explains (up to 2 pixels,
/// up to a cell on small markers, at least half a cell), or with one of them far weaker
/// than the other next to it (see kLeastContrastRatio); or a border not whole (see
/// borderIsWhole). Markers too small for their border cells' edges to be told apart, or
/// with a side too short to search between its ends' margins, are kept. Corners
/// that cannot be refined keep their place. `blur` receives the largest of the sides' edge
/// spreads (the standard deviation of the change across an edge, in pixels).
bool refineCornersByEdges(const cv::Mat& gray, std::array<cv::Point2f, 4>& corners, int cellsAcross,
                          bool darkInside = true, double* blur = nullptr) {
    std::array<cv::Point2d, 4> c;
    for (size_t k = 0; k < 4; ++k) c[k] = cv::Point2d(corners[k]);
    const cv::Point2d centre = (c[0] + c[1] + c[2] + c[3]) * 0.25;
    double shortest = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < 4; ++k) shortest = std::min(shortest, cv::norm(c[(k + 1) % 4] - c[k]));
    const double cell = shortest / std::max(cellsAcross, 1);
    if (cell < 2.0) return true;  // too small to see a border cell's edges apart
    const double reach = std::min(0.5 * cell, 6.0);
    // Further than this from where the outline put it, a corner has not been refined but lost,
    // unless its edges are blurred: OpenCV's thresholds put a blurred edge anywhere across its
    // change, and the outline's corner as much off (some 2 pixels under a motion blur of 5).
    const double farthest = std::max(0.5 * cell, std::min(2.0, cell));
    auto farthestFor = [&](double spreadBefore, double spreadAfter) {
        return std::max(farthest, 2.0 * std::hypot(spreadBefore, spreadAfter));
    };
    // An edge seen up to this far from where its search ends, in pixels, is seen up to its corner.
    const double unseen = std::max(2.0, 0.5 * cell);
    const std::array<cv::Point2d, 4> start = c;
    std::array<bool, 4> refined{}, whole{};
    // Of each side's edge next to either of its ends, in grey levels.
    std::array<double, 4> contrastAtStart{}, contrastAtEnd{};
    std::array<double, 4> spread{};  // of each side's edge, the median, in pixels
    bool judged = true;  // false when a side is too short, between its ends' margins, to search
    // Each pass centres the search on the edges of the last one.
    for (int pass = 0; pass < 3; ++pass) {
        // Of each edge k (from corner k to k + 1) its line near corner k and near corner k + 1,
        // and whether it was seen up to either corner.
        std::array<EdgeLine, 4> first, second;
        std::array<bool, 4> firstFound{}, secondFound{}, seenFromStart{}, seenToEnd{};
        for (size_t k = 0; k < 4; ++k) {
            const cv::Point2d& a = c[k];
            const cv::Point2d& b = c[(k + 1) % 4];
            const double length = cv::norm(b - a);
            const cv::Point2d along = (b - a) / length;
            cv::Point2d outward(along.y, -along.x);
            if (outward.dot(a - centre) < 0.0) outward = -outward;
            // Near a corner the other edge falls into the search: keep clear of it, the
            // more so the sharper the corner.
            auto margin = [&](const cv::Point2d& corner, const cv::Point2d& neighbour, const cv::Point2d& dir) {
                const cv::Point2d other = (neighbour - corner) / cv::norm(neighbour - corner);
                const double sine = std::abs(dir.x * other.y - dir.y * other.x);
                return (reach + 2.0) / std::max(sine, 0.5);
            };
            const double startMargin = margin(a, c[(k + 3) % 4], along);
            const double endMargin = margin(b, c[(k + 2) % 4], -along);
            if (length - startMargin - endMargin < kShortestSearch) judged = false;
            double firstSearched = 1.0, lastSearched = 0.0;
            const std::vector<EdgePoint> points =
                straightEdge(edgePoints(gray, a, b, outward, darkInside, reach, startMargin, endMargin, firstSearched,
                                        lastSearched),
                             std::max(0.5, 0.1 * cell));
            double seenFrom = 1.0, seenTo = 0.0;
            for (const EdgePoint& p : points) {
                seenFrom = std::min(seenFrom, p.along);
                seenTo = std::max(seenTo, p.along);
            }
            std::vector<double> spreads;
            for (const EdgePoint& p : points) spreads.push_back(p.spread);
            spread[k] = spreads.empty() ? 0.0 : quantileOf(spreads, 0.5);
            contrastAtStart[k] = contrastNear(points, true);
            contrastAtEnd[k] = contrastNear(points, false);
            seenFromStart[k] = !points.empty() && (seenFrom - firstSearched) * length <= unseen;
            seenToEnd[k] = !points.empty() && (lastSearched - seenTo) * length <= unseen;
            // Each end of the edge has its own line, which weighs the points the less the
            // further they are from that end.
            std::vector<EdgePoint> nearStart = points, nearEnd = points;
            for (size_t i = 0; i < points.size(); ++i) {
                nearStart[i].weight *= 1.0 - points[i].along;
                nearEnd[i].weight *= points[i].along;
            }
            firstFound[k] = fitLine(nearStart, first[k]);
            secondFound[k] = fitLine(nearEnd, second[k]);
        }
        bool moved = false;
        whole = {};
        for (size_t k = 0; k < 4; ++k) {
            // Corner k is where the edge ending in it meets the edge starting from it.
            const size_t before = (k + 3) % 4;
            if (!secondFound[before] || !firstFound[k]) continue;
            const EdgeLine& p = second[before];
            const EdgeLine& q = first[k];
            const double det = p.normal.x * q.normal.y - p.normal.y * q.normal.x;
            if (std::abs(det) < 0.2) continue;
            const cv::Point2d corner((p.offset * q.normal.y - q.offset * p.normal.y) / det,
                                     (p.normal.x * q.offset - q.normal.x * p.offset) / det);
            if (cv::norm(corner - start[k]) > farthestFor(spread[before], spread[k])) continue;
            c[k] = corner;
            refined[k] = moved = true;
            whole[k] = seenToEnd[before] && seenFromStart[k] &&
                       std::min(contrastAtEnd[before], contrastAtStart[k]) >=
                           kLeastContrastRatio * std::max(contrastAtEnd[before], contrastAtStart[k]);
        }
        if (!moved) break;
    }
    for (size_t k = 0; k < 4; ++k)
        if (refined[k]) corners[k] = cv::Point2f(c[k]);
    if (blur) *blur = *std::max_element(spread.begin(), spread.end());
    return !judged || (std::all_of(whole.begin(), whole.end(), [](bool w) { return w; }) &&
                       borderIsWhole(gray, corners, cellsAcross, darkInside));
}

constexpr double kMegabyte = 1024.0 * 1024.0;

/// Longest side of the image a chessboard is searched in; larger images are reduced first.
constexpr double kChessboardSearchSide = 1280.0;

/// Squares of a chessboard smaller than this many pixels (at the reduced size) may be missed
/// by the search there; the search at full size looks for squares up to that size.
constexpr double kSmallestFoundSquare = 10.0;

/// Parts of a large image searched at full size for a small chessboard, at most.
constexpr int kChessboardRegions = 3;

/// The shortest distance between neighbouring corners of a chessboard, in pixels.
double cornerSpacing(const std::vector<cv::Point2f>& corners, const cv::Size& pattern) {
    double shortest = std::numeric_limits<double>::max();
    for (int row = 0; row < pattern.height; ++row)
        for (int column = 0; column < pattern.width; ++column) {
            const cv::Point2f& p = corners[size_t(row * pattern.width + column)];
            if (column + 1 < pattern.width) shortest = std::min(shortest, double(cv::norm(p - corners[size_t(row * pattern.width + column + 1)])));
            if (row + 1 < pattern.height) shortest = std::min(shortest, double(cv::norm(p - corners[size_t((row + 1) * pattern.width + column)])));
        }
    return shortest;
}

/// Whether the corners run along the board's rows and columns as a view of a grid does: at
/// every corner the step to the next one changes by at most 30 % of the mean of the two
/// steps. Perspective and lens distortion change it gradually (by about 15 % on boards tilted
/// by 70 degrees or seen through a fisheye lens, 20 % in the corner of a strongly barrelled
/// image); a corner placed in the wrong square breaks the row. OpenCV's quick search does
/// that where a black region (a rectified image's border) meets the board's dark squares, and
/// its corners were refined in windows wider than squares seen very obliquely. Corners it
/// rejects go to the sector-based search, which finds such boards too.
///
/// A grid's columns may be taken every `rowStride` rows: the rows of OpenCV's asymmetric
/// circle grid are offset by half a step in turn, so its straight columns skip a row.
bool regularGrid(const std::vector<cv::Point2f>& corners, const cv::Size& pattern, int rowStride = 1) {
    constexpr double kLargestStepChange = 0.3;
    auto at = [&](int row, int column) { return cv::Point2d(corners[size_t(row * pattern.width + column)]); };
    auto smooth = [&](const cv::Point2d& before, const cv::Point2d& here, const cv::Point2d& after) {
        return cv::norm(before - 2.0 * here + after) <= kLargestStepChange * 0.5 * cv::norm(after - before);
    };
    for (int row = 0; row < pattern.height; ++row)
        for (int column = 0; column < pattern.width; ++column) {
            if (column > 0 && column + 1 < pattern.width &&
                !smooth(at(row, column - 1), at(row, column), at(row, column + 1)))
                return false;
            if (row >= rowStride && row + rowStride < pattern.height &&
                !smooth(at(row - rowStride, column), at(row, column), at(row + rowStride, column)))
                return false;
        }
    return true;
}

/// Parts of a large image where a chessboard too small for the search at the reduced size
/// may lie, the most likely first. Its dark squares are dark blobs of about one size, each
/// with neighbours a square's diagonal away: the image is thresholded against its local
/// mean over a window wider than such squares, eroded so that squares touching at their
/// corners come apart, and the blobs that look like squares are joined with their
/// neighbours. A group with at least half of the board's dark squares gives its bounding
/// box, widened for the board's white border and for the context the sector-based search's
/// filters need (with less it misses boards or places corners worse). Noise leaves no
/// blobs of square size, and texture rarely groups them: the sector-based search, whose
/// time grows with the area (seconds at 12 MP), is run on small parts or not at all.
std::vector<cv::Rect> chessboardRegions(const cv::Mat& gray, const cv::Size& pattern, double largestSquare) {
    const int window = 2 * int(std::ceil(largestSquare)) + 1;
    cv::Mat dark;
    cv::adaptiveThreshold(gray, dark, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, window, 0.0);
    cv::erode(dark, dark, cv::Mat());
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(dark, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    struct Blob {
        cv::Point2d centre;
        double side;
        cv::Rect box;
    };
    std::vector<Blob> blobs;
    std::vector<cv::Point> hull, corners;
    for (const std::vector<cv::Point>& contour : contours) {
        if (contour.size() < 4) continue;
        const cv::Rect box = cv::boundingRect(contour);
        if (box.width > window || box.height > window) continue;
        cv::convexHull(contour, hull);
        const double hullArea = cv::contourArea(hull);
        // At least 5 pixels across once eroded: smaller squares are not told from noise.
        if (hullArea < 12.0 || cv::contourArea(contour) < 0.8 * hullArea) continue;
        cv::approxPolyDP(hull, corners, 0.1 * cv::arcLength(hull, true), true);
        if (corners.size() != 4) continue;
        const cv::Moments m = cv::moments(hull);
        // The side before erosion.
        blobs.push_back({cv::Point2d(m.m10 / m.m00, m.m01 / m.m00), std::sqrt(hullArea) + 2.0, box});
    }
    // Groups of neighbours, joined by union-find; the blobs sorted by x bound the pairs tried.
    std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.centre.x < b.centre.x; });
    std::vector<size_t> parent(blobs.size());
    for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    auto root = [&](size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (size_t i = 0; i < blobs.size(); ++i)
        for (size_t j = i + 1; j < blobs.size(); ++j) {
            // Neighbours differ in size by at most a factor of two.
            if (blobs[j].centre.x - blobs[i].centre.x > 3.6 * blobs[i].side) break;
            const double side = std::max(blobs[i].side, blobs[j].side);
            if (side > 2.0 * std::min(blobs[i].side, blobs[j].side)) continue;
            // Diagonal neighbours are sqrt(2) sides apart; the next ones along a row, two.
            if (cv::norm(blobs[j].centre - blobs[i].centre) > 1.8 * side) continue;
            parent[root(i)] = root(j);
        }
    std::map<size_t, std::vector<size_t>> groups;
    for (size_t i = 0; i < blobs.size(); ++i) groups[root(i)].push_back(i);
    const int darkSquares = (pattern.width + 1) * (pattern.height + 1) / 2;
    std::vector<std::pair<size_t, cv::Rect>> found;
    for (const auto& [r, members] : groups) {
        if (2 * int(members.size()) < darkSquares) continue;
        cv::Rect box = blobs[members[0]].box;
        double side = 0.0;
        for (size_t i : members) {
            box |= blobs[i].box;
            side = std::max(side, blobs[i].side);
        }
        const int margin = int(std::ceil(2.5 * side)) + 16;
        box = cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) &
              cv::Rect(0, 0, gray.cols, gray.rows);
        found.emplace_back(members.size(), box);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<cv::Rect> regions;
    for (const auto& f : found) regions.push_back(f.second);
    return regions;
}

/// Bits libapriltag corrects for a family and the size of the decode table that needs.
/// The table holds every code with every pattern of corrected bits, three times over, at
/// 16 bytes an entry: two bits of the large families would take gigabytes. As many bits
/// (up to two) are corrected as keep the table within 64 MB.
std::pair<int, double> decodeTable(const apriltag_family& family) {
    const double codes = family.ncodes, bits = family.nbits;
    for (int corrected = 2; corrected > 0; --corrected) {
        const double patterns = 1.0 + bits + (corrected == 2 ? bits * (bits - 1.0) : 0.0);
        const double bytes = 3.0 * 16.0 * codes * patterns;
        if (bytes <= 64.0 * kMegabyte) return {corrected, bytes};
    }
    return {0, 3.0 * 16.0 * codes};
}

/// Memory the libapriltag detectors of one worker need for this configuration.
double aprilTagMemory(const MC& config) {
    std::vector<MC::AprilTagFamily> families;
    if (config.markerType() == MC::APRIL_TAG_BOARD) families.push_back(config.AprilTagBoardParameters().family);
    if (config.markerType() == MC::APRIL_TAGS)
        for (const MC::AprilTagInfo& tag : config.AprilTags()) families.push_back(tag.family);
    std::sort(families.begin(), families.end());
    families.erase(std::unique(families.begin(), families.end()), families.end());
    double bytes = 0.0;
    for (MC::AprilTagFamily family : families)
        if (!TargetLayout::detectedByOpenCV(family))
            if (MarkerOpenCV::AprilTagFamilyPtr f = MarkerOpenCV::createAprilTagFamily(family))
                bytes += decodeTable(*f).second;
    return bytes;
}

/// libapriltag state for one family; the quick-decode table lives in the family object,
/// so each detector owns its family.
struct AprilTagDetector {
    MarkerOpenCV::AprilTagFamilyPtr family;
    apriltag_detector_t* detector = nullptr;

    explicit AprilTagDetector(MC::AprilTagFamily which) : family(MarkerOpenCV::createAprilTagFamily(which)) {
        if (!family) return;
        detector = apriltag_detector_create();
        apriltag_detector_add_family_bits(detector, family.get(), decodeTable(*family).first);
        detector->quad_decimate = 1.0f;  // full resolution: the corners are what we need
        detector->quad_sigma = 0.0f;
        detector->refine_edges = true;
        detector->nthreads = 1;  // parallel over images instead
    }
    ~AprilTagDetector() {
        if (detector) apriltag_detector_destroy(detector);
    }
    AprilTagDetector(const AprilTagDetector&) = delete;
    AprilTagDetector& operator=(const AprilTagDetector&) = delete;

    std::vector<SeenMarker> detect(const cv::Mat& gray) {
        std::vector<SeenMarker> seen;
        if (!detector) return seen;
        cv::Mat continuous = gray.isContinuous() ? gray : gray.clone();
        image_u8_t image{continuous.cols, continuous.rows, int32_t(continuous.step[0]), continuous.data};
        zarray_t* detections = apriltag_detector_detect(detector, &image);
        if (!detections) return seen;
        for (int i = 0; i < zarray_size(detections); ++i) {
            apriltag_detection_t* d = nullptr;
            zarray_get(detections, i, &d);
            if (!d) continue;
            SeenMarker marker;
            marker.id = d->id;
            // libapriltag starts at the tag's bottom-left corner and turns counter-clockwise
            // (as seen in the image), and puts pixel centres at +0.5.
            for (int k = 0; k < 4; ++k)
                marker.corners[size_t(k)] = cv::Point2f(float(d->p[3 - k][0] - 0.5), float(d->p[3 - k][1] - 0.5));
            // A tag not seen whole (cut by a cover, say) has corners where the cover's edge crosses it.
            if (refineCornersByEdges(gray, marker.corners, family->width_at_border, !family->reversed_border))
                seen.push_back(marker);
        }
        apriltag_detections_destroy(detections);
        return seen;
    }
};

std::vector<SeenMarker> toSeen(const std::vector<std::vector<cv::Point2f>>& corners, const std::vector<int>& ids) {
    std::vector<SeenMarker> seen;
    for (size_t i = 0; i < ids.size() && i < corners.size(); ++i) {
        if (corners[i].size() != 4) continue;
        SeenMarker marker;
        marker.id = ids[i];
        std::copy(corners[i].begin(), corners[i].end(), marker.corners.begin());
        seen.push_back(marker);
    }
    return seen;
}

/// Drops every marker whose id was seen more than once: two copies of one marker in view
/// cannot be told apart.
std::vector<SeenMarker> withoutDuplicates(std::vector<SeenMarker> seen) {
    std::map<int, int> count;
    for (const SeenMarker& m : seen) ++count[m.id];
    seen.erase(std::remove_if(seen.begin(), seen.end(), [&](const SeenMarker& m) { return count[m.id] > 1; }),
               seen.end());
    return seen;
}

/// cornerSubPix needs its search window, 2 * `window` + 5 pixels across, inside the image, and
/// only asserts so; a larger window is refused here with the setting's name (the detection
/// catches the error and reports it as the reason the target was not found).
void checkRefinementWindow(int window, const cv::Mat& gray, const char* setting) {
    const int largest = (std::min(gray.cols, gray.rows) - 5) / 2;
    if (window > largest)
        throw std::invalid_argument(fmt::format("{} {} is too large for a {} x {} image (at most {})", setting, window,
                                                gray.cols, gray.rows, std::max(largest, 0)));
}

void checkRefinementWindow(const cv::aruco::DetectorParameters& params, const cv::Mat& gray) {
    if (params.cornerRefinementMethod == cv::aruco::CORNER_REFINE_SUBPIX)
        checkRefinementWindow(params.cornerRefinementWinSize, gray, "corner_refinement_win_size");
}

/// The settings OpenCV's marker search runs with. Where sub-pixel corners are asked for, the
/// search stops at the corners of the lines OpenCV fits to the markers' outlines (within a
/// pixel or two) and refineSubpixelCorners takes them from there: OpenCV's cornerSubPix,
/// looking for a saddle, pulls a marker's L-shaped corner onto the nearest corner of its
/// data cells, a whole cell inwards (3 to 6 pixels on markers 20 to 50 pixels wide, in views
/// without anything unusual), further than the edge refinement may move a corner. The
/// outline's plain corners, on whole pixels, are up to 3 pixels off where a marker reaches
/// the image's edge.
cv::Ptr<cv::aruco::DetectorParameters> searchParams(const cv::aruco::DetectorParameters& params) {
    cv::Ptr<cv::aruco::DetectorParameters> search = cv::makePtr<cv::aruco::DetectorParameters>(params);
    if (search->cornerRefinementMethod == cv::aruco::CORNER_REFINE_SUBPIX)
        search->cornerRefinementMethod = cv::aruco::CORNER_REFINE_CONTOUR;
    return search;
}

/// Where sub-pixel corners are asked for, the corners are the crossings of the markers'
/// edges (see refineCornersByEdges), from the corners of their outlines (see searchParams),
/// and markers not seen whole (cut by a cover, say) are dropped: their corners lie where
/// the cover's edge crosses the marker.
void refineSubpixelCorners(const cv::Mat& gray, std::vector<SeenMarker>& seen, const cv::aruco::Dictionary& dictionary,
                           const cv::aruco::DetectorParameters& params) {
    if (params.cornerRefinementMethod != cv::aruco::CORNER_REFINE_SUBPIX) return;
    const int cellsAcross = dictionary.markerSize + 2 * params.markerBorderBits;
    seen.erase(std::remove_if(seen.begin(), seen.end(),
                              [&](SeenMarker& marker) {
                                  double blur = 0.0;
                                  return !refineCornersByEdges(gray, marker.corners, cellsAcross, true, &blur) ||
                                         !cellsAsPrinted(gray, marker.corners, dictionary, marker.id,
                                                         params.markerBorderBits, blur);
                              }),
               seen.end());
}

std::vector<SeenMarker> detectAruco(const cv::Mat& gray, const cv::Ptr<cv::aruco::Dictionary>& dictionary,
                                    const cv::Ptr<cv::aruco::DetectorParameters>& params) {
    std::vector<std::vector<cv::Point2f>> corners, rejected;
    std::vector<int> ids;
    checkRefinementWindow(*params, gray);
    cv::aruco::detectMarkers(gray, dictionary, corners, ids, searchParams(*params), rejected);
    std::vector<SeenMarker> seen = toSeen(corners, ids);
    refineSubpixelCorners(gray, seen, *dictionary, *params);
    return seen;
}

/// Adds the four corners of `marker` with their target points (from `objectCorners`,
/// clockwise from the top-left) and their indices in markerPoints().
void appendMarker(Result& result, const SeenMarker& marker, const std::array<Eigen::Vector3d, 4>& objectCorners,
                  int firstPointId) {
    for (size_t k = 0; k < 4; ++k) {
        result.imagePoints.emplace_back(marker.corners[k].x, marker.corners[k].y);
        result.objectPoints.push_back(objectCorners[k]);
        result.pointIds.push_back(firstPointId + int(k));
    }
    result.markerIds.push_back(marker.id);
}

std::array<Eigen::Vector3d, 4> centredSquare(const Eigen::Matrix4d& markerToTarget, double side) {
    const double h = side / 2.0;
    const Eigen::Vector2d corners[4] = {{-h, -h}, {h, -h}, {h, h}, {-h, h}};
    std::array<Eigen::Vector3d, 4> result;
    for (size_t k = 0; k < 4; ++k)
        result[k] = (markerToTarget * Eigen::Vector4d(corners[k].x(), corners[k].y(), 0.0, 1.0)).head<3>();
    return result;
}

Result notFound(std::string reason) {
    Result result;
    result.reason = std::move(reason);
    return result;
}

/// Drops the markers that sit where the markers around them say they cannot be. A marker
/// half hidden (behind an object, past the print's edge) can still decode, as another id of
/// the dictionary: it then lies where another marker is printed, at least a cell's diagonal
/// away, and the corners placed from it would be as far off. The corners of a marker's
/// neighbours on the board, mapped to the image by the homography that fits them best,
/// predict its centre to a small part of a cell even through a steep view or a strong lens
/// (an affine map of their centres missed by more than half a cell on small boards seen at
/// an angle, and dropped good markers). The marker that misses its prediction by more than
/// half a cell, the worst first, goes, and the others are judged again without it. A marker
/// with fewer than three neighbours, or with neighbours along one line, cannot be judged
/// and stays.
void dropMisplacedMarkers(std::vector<std::vector<cv::Point2f>>& corners, std::vector<int>& ids,
                          const std::vector<std::array<cv::Point2f, 4>>& printedCorners, double cellSize) {
    const double reach = 2.9 * cellSize;  // the 5 x 5 cells around a marker
    std::vector<cv::Point2f> imageCentres, boardCentres;
    for (const auto& c : corners) imageCentres.push_back((c[0] + c[1] + c[2] + c[3]) * 0.25f);
    for (const auto& c : printedCorners) boardCentres.push_back((c[0] + c[1] + c[2] + c[3]) * 0.25f);
    std::vector<bool> alive(ids.size(), true);
    std::vector<std::vector<size_t>> neighbours(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        for (size_t j = 0; j < ids.size(); ++j)
            if (j != i && cv::norm(boardCentres[j] - boardCentres[i]) <= reach) neighbours[i].push_back(j);

    // How far marker i lies from where its living neighbours put it, in half cells; < 0 when
    // it cannot be judged.
    const auto miss = [&](size_t i) {
        std::vector<size_t> used;
        for (size_t j : neighbours[i])
            if (alive[j]) used.push_back(j);
        if (used.size() < 3) return -1.0;
        cv::Point2f mean(0, 0);
        for (size_t j : used) mean += boardCentres[j];
        mean *= 1.0f / float(used.size());
        double xx = 0, xy = 0, yy = 0;
        for (size_t j : used) {
            const cv::Point2f b = boardCentres[j] - mean;
            xx += b.x * b.x, xy += b.x * b.y, yy += b.y * b.y;
        }
        // Neighbours along one line say little across it.
        const double n = double(used.size());
        const double spread = 0.5 * (xx + yy) - std::sqrt(0.25 * (xx - yy) * (xx - yy) + xy * xy);
        if (!(spread / n > 0.01 * cellSize * cellSize)) return -1.0;
        // Board coordinates about the judged marker's centre: it maps to the homography's
        // last column.
        std::vector<cv::Point2f> onBoard, inImage;
        for (size_t j : used)
            for (size_t k = 0; k < 4; ++k) {
                onBoard.push_back(printedCorners[j][k] - boardCentres[i]);
                inImage.push_back(corners[j][k]);
            }
        const cv::Mat h = cv::findHomography(onBoard, inImage, 0);
        if (h.empty()) return -1.0;
        const double* a = h.ptr<double>();
        const double w = a[8];
        if (!(std::abs(w) > 0)) return -1.0;
        const cv::Point2d predicted(a[2] / w, a[5] / w);
        // The homography's derivative there gives the size of a cell around the marker.
        const double jxx = (a[0] - predicted.x * a[6]) / w, jxy = (a[1] - predicted.x * a[7]) / w;
        const double jyx = (a[3] - predicted.y * a[6]) / w, jyy = (a[4] - predicted.y * a[7]) / w;
        const double halfCell = 0.5 * cellSize * std::sqrt(std::abs(jxx * jyy - jxy * jyx));
        if (!(halfCell > 0)) return -1.0;
        return cv::norm(predicted - cv::Point2d(imageCentres[i])) / halfCell;
    };
    for (;;) {
        size_t worst = ids.size();
        double worstMiss = 1.0;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!alive[i]) continue;
            const double m = miss(i);
            if (m > worstMiss) worstMiss = m, worst = i;
        }
        if (worst == ids.size()) break;
        alive[worst] = false;
    }
    size_t kept = 0;
    for (size_t i = 0; i < ids.size(); ++i)
        if (alive[i]) {
            corners[kept] = corners[i];
            ids[kept++] = ids[i];
        }
    corners.resize(kept);
    ids.resize(kept);
}

}  // namespace

struct Detector::State {
    MC config;
    int type = MC::NONE;
    /// One libapriltag detector per family in use, created on first need.
    std::map<int, std::unique_ptr<AprilTagDetector>> aprilTagDetectors;
    cv::Ptr<cv::aruco::CharucoBoard> charucoBoard;
    cv::Ptr<cv::aruco::Board> arucoBoard;

    AprilTagDetector& aprilTagDetector(MC::AprilTagFamily family) {
        std::unique_ptr<AprilTagDetector>& slot = aprilTagDetectors[int(family)];
        if (!slot) slot = std::make_unique<AprilTagDetector>(family);
        return *slot;
    }

    /// Square markers of an AprilTag family, by OpenCV or libapriltag.
    std::vector<SeenMarker> detectAprilTags(const cv::Mat& gray, MC::AprilTagFamily family) {
        if (TargetLayout::detectedByOpenCV(family)) {
            cv::Ptr<cv::aruco::DetectorParameters> params = cv::aruco::DetectorParameters::create();
            params->cornerRefinementMethod = cv::aruco::CORNER_REFINE_SUBPIX;
            return detectAruco(gray, MarkerOpenCV::aprilTagDictionary(family), params);
        }
        return aprilTagDetector(family).detect(gray);
    }

    Result chessboard(const cv::Mat& gray) const {
        const MC::ChessboardInfo info = config.chessboardParameters();
        const cv::Size pattern(info.grid_size.x(), info.grid_size.y());
        std::vector<cv::Point2f> corners;
        // The searches' time grows much faster than the pixel count on textured images
        // (minutes for a 12 MP photo): a large image is searched at a reduced size and the
        // corners found are refined on the full image.
        const double scale = std::min(1.0, kChessboardSearchSide / double(std::max(gray.cols, gray.rows)));
        cv::Mat search = gray;
        // At least a pixel across: a strip of an image (4000 x 1) would otherwise shrink to
        // nothing, which OpenCV refuses with an assertion.
        if (scale < 1.0)
            cv::resize(gray, search,
                       cv::Size(std::max(1, int(std::lround(gray.cols * scale))),
                                std::max(1, int(std::lround(gray.rows * scale)))),
                       scale, scale, cv::INTER_AREA);
        // The classic detector with sub-pixel refinement is fast and as accurate on sharp
        // images; the sector-based one finds boards it misses (blur, strong perspective). The
        // classic one runs only where OpenCV's quick test sees a board: on noise and texture
        // without one it otherwise takes seconds. That test is the one CALIB_CB_FAST_CHECK
        // falls back on, so the flag would only repeat it (after a test of its own that
        // fails on most views): twice the time of the search itself.
        bool found = false, classic = false, reduced = scale < 1.0, small = false;
        try {
            if (cv::checkChessboard(search, pattern))
                found = classic = cv::findChessboardCorners(search, pattern, corners,
                                                            cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE);
            if (!found) {
                corners.clear();
                found = cv::findChessboardCornersSB(search, pattern, corners,
                                                    cv::CALIB_CB_NORMALIZE_IMAGE |
                                                        (scale < 1.0 ? 0 : cv::CALIB_CB_ACCURACY));
            }
            // A board whose squares are too small for the reduced size (a far target in a
            // large photo) is searched at full size, only where one may lie: a few parts of
            // at most the reduced search's size, the most likely first.
            if (!found && scale < 1.0) {
                reduced = false;
                int tried = 0;
                for (const cv::Rect& region : chessboardRegions(gray, pattern, kSmallestFoundSquare / scale)) {
                    if (tried == kChessboardRegions) break;
                    if (double(region.area()) > kChessboardSearchSide * kChessboardSearchSide) continue;
                    ++tried;
                    corners.clear();
                    found = cv::findChessboardCornersSB(gray(region).clone(), pattern, corners,
                                                        cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_ACCURACY);
                    if (found) {
                        for (cv::Point2f& p : corners) p += cv::Point2f(region.tl());
                        small = true;
                        break;
                    }
                }
            }
        } catch (const cv::Exception& e) {
            // A search that ran out of memory did not show that there is no board.
            if (e.code == cv::Error::StsNoMem) throw;
            found = false;
        }
        if (!found || corners.size() != size_t(pattern.area()))
            return notFound(fmt::format("no chessboard of {} x {} inner corners found", pattern.width, pattern.height));
        const cv::TermCriteria criteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 40, 0.001);
        const int window = info.corner_refinement_win_size;
        if (reduced || classic) checkRefinementWindow(window, gray, "corner_refinement_win_size");
        auto refine = [&] {
            if (reduced) {
                for (cv::Point2f& p : corners)
                    p = (p + cv::Point2f(0.5f, 0.5f)) / float(scale) - cv::Point2f(0.5f, 0.5f);
                // First within the uncertainty of the reduced search (a few full-size pixels),
                // bounded by the distance to the neighbouring corners, then as configured.
                const int wide =
                    std::min(int(std::ceil(2.0 / scale)) + window, int(0.4 * cornerSpacing(corners, pattern)));
                if (wide > window) cv::cornerSubPix(gray, corners, cv::Size(wide, wide), cv::Size(-1, -1), criteria);
                cv::cornerSubPix(gray, corners, cv::Size(window, window), cv::Size(-1, -1), criteria);
            } else if (classic) {
                cv::cornerSubPix(gray, corners, cv::Size(window, window), cv::Size(-1, -1), criteria);
            } else if (small) {
                // On squares of a few pixels the sector-based search places corners up to 0.4
                // pixels off; cornerSubPix, in a window that stays within the corner's own
                // squares, brings them within about 0.15.
                const int fitting = std::clamp(int(0.45 * cornerSpacing(corners, pattern)), 2, std::max(window, 2));
                cv::cornerSubPix(gray, corners, cv::Size(fitting, fitting), cv::Size(-1, -1), criteria);
            }
        };
        refine();
        // The quick search's corners off the grid: the sector-based search places them.
        if (classic && !regularGrid(corners, pattern)) {
            classic = false;
            corners.clear();
            try {
                found = cv::findChessboardCornersSB(search, pattern, corners,
                                                    cv::CALIB_CB_NORMALIZE_IMAGE |
                                                        (scale < 1.0 ? 0 : cv::CALIB_CB_ACCURACY));
            } catch (const cv::Exception& e) {
                if (e.code == cv::Error::StsNoMem) throw;
                found = false;
            }
            if (!found || corners.size() != size_t(pattern.area()))
                return notFound(fmt::format("no chessboard of {} x {} inner corners found", pattern.width,
                                            pattern.height));
            refine();
        }
        orientChessboardCorners(gray, corners, pattern);
        Result result;
        result.found = true;
        for (int row = 0; row < pattern.height; ++row)
            for (int column = 0; column < pattern.width; ++column) {
                const cv::Point2f& p = corners[size_t(row * pattern.width + column)];
                result.imagePoints.emplace_back(p.x, p.y);
                result.objectPoints.emplace_back(column * info.cell_size.x(), row * info.cell_size.y(), 0.0);
                result.pointIds.push_back(row * pattern.width + column);
            }
        return result;
    }

    Result circleBoard(const cv::Mat& gray) const {
        const MC::CircleBoardInfo info = config.circleBoardParameters();
        const cv::Size pattern(info.grid_size.x(), info.grid_size.y());
        cv::Ptr<cv::FeatureDetector> blobs = cv::SimpleBlobDetector::create(MarkerOpenCV::toOpenCV(info.detector_params));
        std::vector<cv::Point2f> centres;
        const int flags = info.symmetric_grid ? cv::CALIB_CB_SYMMETRIC_GRID : cv::CALIB_CB_ASYMMETRIC_GRID;
        const bool found = cv::findCirclesGrid(gray, pattern, centres, flags, blobs);
        if (!found || centres.size() != size_t(pattern.area()))
            return notFound(fmt::format("no {} circle grid of {} x {} circles found",
                                        info.symmetric_grid ? "symmetric" : "asymmetric", pattern.width,
                                        pattern.height));
        // A blob detector that lets large blobs through (as for a print's circles) gives the
        // grid search blobs that are no circles, such as the background around the target;
        // one taken for a circle lies off its row.
        if (!regularGrid(centres, pattern, info.symmetric_grid ? 1 : 2))
            return notFound(fmt::format("the {} circle grid of {} x {} circles found has a circle off its row or "
                                        "column: a blob that is not one of its circles was taken for one (are the "
                                        "detector's area limits wider than the circles?)",
                                        info.symmetric_grid ? "symmetric" : "asymmetric", pattern.width,
                                        pattern.height));
        Result result;
        result.found = true;
        for (int row = 0; row < pattern.height; ++row)
            for (int column = 0; column < pattern.width; ++column) {
                const cv::Point2f& p = centres[size_t(row * pattern.width + column)];
                const double x = info.symmetric_grid ? column : 2 * column + row % 2;
                result.imagePoints.emplace_back(p.x, p.y);
                result.objectPoints.emplace_back(x * info.circle_spacing, row * info.circle_spacing, 0.0);
                result.pointIds.push_back(row * pattern.width + column);
            }
        return result;
    }

    Result arucoMarkers(const cv::Mat& gray) const {
        const std::vector<MC::ArucoMarkerInfo> markers = config.ArucoMarkers();
        // One search per dictionary, with the detector settings of its first marker.
        std::map<int, std::vector<size_t>> byDictionary;
        for (size_t i = 0; i < markers.size(); ++i) byDictionary[markers[i].dictionary].push_back(i);
        std::vector<std::pair<size_t, SeenMarker>> matched;  // list index, marker
        for (const auto& [dictionary, indices] : byDictionary) {
            const std::vector<SeenMarker> seen = withoutDuplicates(detectAruco(
                gray, MarkerOpenCV::arucoDictionary(dictionary), MarkerOpenCV::toOpenCV(markers[indices[0]].detectorParams)));
            for (size_t index : indices)
                for (const SeenMarker& m : seen)
                    if (m.id == markers[index].id) matched.emplace_back(index, m);
        }
        std::sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        if (matched.empty()) return notFound("none of the ArUco markers was found");
        Result result;
        result.found = true;
        for (const auto& [index, marker] : matched)
            appendMarker(result, marker, centredSquare(markers[index].transform, markers[index].size), int(index) * 4);
        return result;
    }

    Result aprilTags(const cv::Mat& gray) {
        const std::vector<MC::AprilTagInfo> tags = config.AprilTags();
        std::map<int, std::vector<size_t>> byFamily;
        for (size_t i = 0; i < tags.size(); ++i) byFamily[int(tags[i].family)].push_back(i);
        std::vector<std::pair<size_t, SeenMarker>> matched;
        for (const auto& [family, indices] : byFamily) {
            const std::vector<SeenMarker> seen = withoutDuplicates(detectAprilTags(gray, MC::AprilTagFamily(family)));
            for (size_t index : indices)
                for (const SeenMarker& m : seen)
                    if (m.id == tags[index].id) matched.emplace_back(index, m);
        }
        std::sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        if (matched.empty()) return notFound("none of the AprilTags was found");
        Result result;
        result.found = true;
        for (const auto& [index, marker] : matched)
            appendMarker(result, marker, centredSquare(tags[index].transformation, tags[index].marker_size),
                         int(index) * 4);
        return result;
    }

    /// Markers of a board, matched to its layout (`markers` in markerPoints() order).
    static Result boardResult(const std::vector<SeenMarker>& seen, const std::vector<TargetLayout::BoardMarker>& markers,
                              double side, int minimum, const std::string& what) {
        std::map<int, size_t> indexOfId;
        for (size_t i = 0; i < markers.size(); ++i) indexOfId[markers[i].id] = i;
        std::vector<std::pair<size_t, SeenMarker>> matched;
        for (const SeenMarker& m : withoutDuplicates(seen)) {
            auto it = indexOfId.find(m.id);
            if (it != indexOfId.end()) matched.emplace_back(it->second, m);
        }
        if (matched.empty() || int(matched.size()) < minimum)
            return notFound(fmt::format("{} of the at least {} markers of the {} were found", matched.size(),
                                        std::max(minimum, 1), what));
        std::sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Result result;
        result.found = true;
        for (const auto& [index, marker] : matched)
            appendMarker(result, marker, TargetLayout::squareCorners(markers[index].x, markers[index].y, side),
                         int(index) * 4);
        return result;
    }

    Result arucoBoardResult(const cv::Mat& gray) {
        const MC::ArucoBoardInfo info = config.ArucoBoardParameters();
        const cv::Ptr<cv::aruco::DetectorParameters> params = MarkerOpenCV::toOpenCV(info.detector_params);
        if (!arucoBoard) arucoBoard = MarkerOpenCV::arucoBoard(info);
        if (!arucoBoard) return notFound("the ArUco board cannot be described to OpenCV");
        std::vector<std::vector<cv::Point2f>> corners, rejected;
        std::vector<int> ids;
        checkRefinementWindow(*params, gray);
        const cv::Ptr<cv::aruco::DetectorParameters> search = searchParams(*params);
        cv::aruco::detectMarkers(gray, arucoBoard->dictionary, corners, ids, search, rejected);
        if (info.refine_detected && !ids.empty())
            cv::aruco::refineDetectedMarkers(gray, arucoBoard, corners, ids, rejected, cv::noArray(), cv::noArray(),
                                             10.0f, 3.0f, true, cv::noArray(), search);
        std::vector<SeenMarker> seen = toSeen(corners, ids);
        refineSubpixelCorners(gray, seen, *arucoBoard->dictionary, *params);
        std::vector<TargetLayout::BoardMarker> markers;
        for (const MC::MarkerPlacement& p : info.layout()) markers.push_back({p.id, p.x, p.y});
        return boardResult(seen, markers, info.cell_size, info.min_markers, "ArUco board");
    }

    Result aprilTagBoardResult(const cv::Mat& gray) {
        const MC::AprilTagBoardInfo info = config.AprilTagBoardParameters();
        return boardResult(detectAprilTags(gray, info.family), TargetLayout::aprilTagBoardMarkers(info),
                           info.marker_size, 1, "AprilTag board");
    }

    Result charuco(const cv::Mat& gray) {
        const MC::CharucoBoardInfo info = config.CharucoBoardParameters();
        if (!charucoBoard) charucoBoard = TargetLayout::charucoBoard(info);
        if (!charucoBoard) return notFound("the ChArUco board cannot be described to OpenCV");
        const cv::Ptr<cv::aruco::DetectorParameters> params = MarkerOpenCV::toOpenCV(info.detector_params);
        std::vector<std::vector<cv::Point2f>> corners, rejected;
        std::vector<int> ids;
        checkRefinementWindow(*params, gray);
        cv::aruco::detectMarkers(gray, charucoBoard->dictionary, corners, ids, params, rejected);
        // Markers of the dictionary that are not on this board would vote for wrong corners.
        const int first = info.starting_marker;
        const int last = first + int(charucoBoard->ids.size());
        {
            std::vector<std::vector<cv::Point2f>> keptCorners;
            std::vector<int> keptIds;
            for (const SeenMarker& m : withoutDuplicates(toSeen(corners, ids)))
                if (m.id >= first && m.id < last) {
                    keptCorners.emplace_back(m.corners.begin(), m.corners.end());
                    keptIds.push_back(m.id);
                }
            corners.swap(keptCorners);
            ids.swap(keptIds);
        }
        if (info.refine_detected && !ids.empty())
            cv::aruco::refineDetectedMarkers(gray, charucoBoard, corners, ids, rejected, cv::noArray(), cv::noArray(),
                                             10.0f, 3.0f, true, cv::noArray(), params);
        {
            std::map<int, size_t> boardIndex;
            for (size_t j = 0; j < charucoBoard->ids.size(); ++j) boardIndex[charucoBoard->ids[j]] = j;
            std::vector<std::array<cv::Point2f, 4>> printedCorners;
            for (int id : ids) {
                const auto& printed = charucoBoard->objPoints[boardIndex.at(id)];
                std::array<cv::Point2f, 4> c;
                for (size_t k = 0; k < 4; ++k) c[k] = cv::Point2f(printed[k].x, printed[k].y);
                printedCorners.push_back(c);
            }
            dropMisplacedMarkers(corners, ids, printedCorners, 1.0);  // the board is measured in cells
        }
        if (ids.empty()) return notFound("no marker of the ChArUco board was found");
        std::vector<cv::Point2f> charucoCorners;
        std::vector<int> charucoIds;
        cv::aruco::interpolateCornersCharuco(corners, ids, gray, charucoBoard, charucoCorners, charucoIds,
                                             cv::noArray(), cv::noArray(), info.min_adjacent_markers);
        if (charucoIds.empty()) return notFound("no chessboard corner of the ChArUco board could be located");
        std::sort(charucoIds.begin(), charucoIds.end());

        // OpenCV 4.6 chose the corners; we locate them ourselves: its refinement reports
        // positions half a pixel off (it works with pixel centres at +0.5), and it starts
        // from one marker's homography, whose corner errors grow on the way to the
        // chessboard corner. Here the start is a homography of all detected markers around
        // the corner, and the refinement window stays clear of the markers' corners.
        std::vector<cv::Point2f> markerCentres;
        for (size_t i = 0; i < corners.size(); ++i)
            markerCentres.push_back((corners[i][0] + corners[i][1] + corners[i][2] + corners[i][3]) * 0.25f);
        std::map<int, size_t> boardIndexOfId;
        for (size_t j = 0; j < charucoBoard->ids.size(); ++j) boardIndexOfId[charucoBoard->ids[j]] = j;
        const double reach = 1.6;  // cells
        Result result;
        result.markerIds = ids;
        for (int id : charucoIds) {
            if (id < 0 || size_t(id) >= charucoBoard->chessboardCorners.size()) continue;
            const cv::Point3f& object = charucoBoard->chessboardCorners[size_t(id)];
            std::vector<cv::Point2f> near, nearInImage;
            for (size_t i = 0; i < ids.size(); ++i) {
                const auto& markerObject = charucoBoard->objPoints[boardIndexOfId.at(ids[i])];
                const cv::Point3f centre = (markerObject[0] + markerObject[2]) * 0.5f;
                if (std::hypot(centre.x - object.x, centre.y - object.y) > reach) continue;
                for (size_t k = 0; k < 4; ++k) {
                    near.emplace_back(markerObject[k].x, markerObject[k].y);
                    nearInImage.push_back(corners[i][k]);
                }
            }
            if (near.size() < 4) continue;
            const cv::Mat homography = cv::findHomography(near, nearInImage);
            if (homography.empty()) continue;
            std::vector<cv::Point2f> in{cv::Point2f(object.x, object.y)}, estimate;
            cv::perspectiveTransform(in, estimate, homography);
            // The markers' corners nearest to this corner lie diagonally from it.
            double clearance = std::numeric_limits<double>::infinity();
            for (size_t k = 0; k < nearInImage.size(); ++k)
                clearance = std::min(clearance, double(cv::norm(nearInImage[k] - estimate[0])));
            const int window = std::clamp(int(clearance / std::sqrt(2.0)) - 1, 2, 10);
            cv::cornerSubPix(gray, estimate, cv::Size(window, window), cv::Size(-1, -1),
                             cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 40, 0.001));
            result.imagePoints.emplace_back(estimate[0].x, estimate[0].y);
            result.objectPoints.emplace_back(object.x * info.cell_size, object.y * info.cell_size, 0.0);
            result.pointIds.push_back(id);
        }
        if (result.imagePoints.empty()) return notFound("no chessboard corner of the ChArUco board could be located");
        result.found = true;
        return result;
    }
};

Detector::Detector(const MarkerConfiguration& config) : m_state(std::make_unique<State>()) {
    m_state->config = config;
    m_state->type = config.markerType();
}

Detector::~Detector() = default;

Result Detector::detect(const cv::Mat& gray) {
    if (gray.empty()) return notFound("no image");
    if (gray.type() != CV_8UC1) return notFound("not an 8-bit grayscale image");
    try {
        switch (m_state->type) {
            case MC::CHESSBOARD: return m_state->chessboard(gray);
            case MC::CIRCLE_BOARD: return m_state->circleBoard(gray);
            case MC::ARUCO_MARKERS: return m_state->arucoMarkers(gray);
            case MC::APRIL_TAGS: return m_state->aprilTags(gray);
            case MC::ARUCO_BOARD: return m_state->arucoBoardResult(gray);
            case MC::APRIL_TAG_BOARD: return m_state->aprilTagBoardResult(gray);
            case MC::CHARUCO_BOARD: return m_state->charuco(gray);
            case MC::STAGS: return notFound("STag markers cannot be detected: no STag library is available");
            default: return notFound(fmt::format("unknown marker type {}", m_state->type));
        }
    } catch (const std::exception& e) {
        return notFound(libraryFailure(e));
    }
}

void orientChessboardCorners(const cv::Mat& gray, std::vector<cv::Point2f>& corners, const cv::Size& pattern) {
    if ((pattern.width + pattern.height) % 2 == 0 || pattern.width < 2 || pattern.height < 2 ||
        corners.size() != size_t(pattern.area()))
        return;
    const size_t last = corners.size() - 1;
    const size_t step = size_t(pattern.width) + 1;  // to the diagonal neighbour
    // Centres of the squares beyond the first and the last corner.
    const cv::Point2f first = corners[0] + 0.5f * (corners[0] - corners[step]);
    const cv::Point2f end = corners[last] + 0.5f * (corners[last] - corners[last - step]);
    auto brightness = [&](const cv::Point2f& p) {
        const cv::Rect area(int(std::lround(p.x)) - 1, int(std::lround(p.y)) - 1, 3, 3);
        if ((area & cv::Rect(0, 0, gray.cols, gray.rows)) != area) return -1.0;
        return cv::mean(gray(area))[0];
    };
    const double a = brightness(first), b = brightness(end);
    if (a >= 0.0 && b >= 0.0 && a > b) std::reverse(corners.begin(), corners.end());
}

std::string unsupportedReason(const MarkerConfiguration& config) {
    std::string reason;
    if (!config.valid(&reason)) return "invalid marker configuration: " + reason;
    if (config.markerType() == MC::STAGS) return "STag markers cannot be detected: no STag library is available";
    return {};
}

std::vector<Result> detectAll(const MarkerConfiguration& config, const std::vector<cv::Mat>& grays) {
    std::vector<Result> results(grays.size(), notFound("the image could not be searched"));
    if (grays.empty()) return results;
    size_t workers = std::min<size_t>(grays.size(), size_t(std::max(1, cv::getNumThreads())));
    // Every worker builds its own libapriltag decode tables: together at most 256 MB.
    const double perWorker = aprilTagMemory(config);
    if (perWorker > 0.0) workers = std::clamp<size_t>(size_t(256.0 * kMegabyte / perWorker), 1, workers);
    std::atomic<size_t> next{0};
    // Each worker takes the next image not yet taken and writes only its slot.
    auto work = [&] {
        try {
            Detector detector(config);
            for (size_t i = next++; i < grays.size(); i = next++) results[i] = detector.detect(grays[i]);
        } catch (const std::exception&) {
            // Out of memory for a detector: the images it did not reach keep their reason.
        }
    };
    // Long-lived threads (threads started per call leave OpenCV's per-thread state behind
    // each time, and the memory grows without bound), outside cv::parallel_for_, so that
    // each search may still use OpenCV's parallelism on idle cores.
    Parallel::forEach(int(workers), [&](int) { work(); }, int(workers));
    return results;
}

bool liesOnTargetPlane(const std::vector<Eigen::Vector3d>& points) {
    return std::all_of(points.begin(), points.end(), [](const Eigen::Vector3d& p) { return std::abs(p.z()) < 1e-9; });
}

}  // namespace Tervalon::TargetDetection
