/*
 * Turns a marker configuration into printable targets. drawingsOf() lays out one or more pages in
 * millimetres for the configured marker type as black rectangles and circles on white. run()
 * checks the parameters, then checks the total pixel count and the smallest shape in doubles
 * before any pixel is allocated. It then rasterizes each page into an 8-bit image at the requested
 * DPI and records a matrix from target millimetres to pixels per page, and can also write all
 * pages side by side into one SVG. m_pixelFromTarget and the output are set only after every step
 * succeeded. configure() and configuration() share one parameter list.
 */
#include "platform/vision/calibration_algorithms/MarkerGenerationAlgorithm.h"
#include "platform/data/LibraryFailure.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/io/DataIO.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration_algorithms/TargetLayout.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace Tervalon {

using MC = MarkerConfiguration;

namespace {

const char* kCategory = "MarkerGeneration";

/// One printed page in millimetres: white, with black rectangles and circles.
struct Drawing {
    struct Rect {
        double x, y, width, height;
    };
    struct Circle {
        double x, y, radius;
    };
    std::string name;
    // Page size in millimetres; rects and circles are in page coordinates, with y growing
    // downwards.
    double width = 0.0;
    double height = 0.0;
    /// Page position of the target's origin.
    double originX = 0.0;
    double originY = 0.0;
    std::vector<Rect> rects;
    std::vector<Circle> circles;
};

/// Black cells of a marker, one rectangle per horizontal run, the cell image's top-left
/// corner at page position (x, y).
void addCells(Drawing& drawing, const cv::Mat& cells, double x, double y, double cellSize) {
    // Pixels of 128 or more are white; each run of darker pixels in a row becomes one rectangle. A
    // row 255, 0, 0, 255 gives one rectangle starting at column 1, two cells wide.
    for (int row = 0; row < cells.rows; ++row) {
        int column = 0;
        while (column < cells.cols) {
            if (cells.at<uint8_t>(row, column) >= 128) {
                ++column;
                continue;
            }
            const int start = column;
            while (column < cells.cols && cells.at<uint8_t>(row, column) < 128) ++column;
            drawing.rects.push_back({x + start * cellSize, y + row * cellSize, (column - start) * cellSize, cellSize});
        }
    }
}

/// A square marker drawn so that its detected square (`cellsAcrossSquare` cells) has
/// `side` millimetres and its top-left corner at page position (x, y).
void addMarker(Drawing& drawing, const TargetLayout::MarkerCells& marker, double x, double y, double side) {
    // The cell image may be wider than the detected square; the extra cells are split evenly on
    // both sides. With 8 columns, 6 cells across the square and a 30 mm side, a cell is 5 mm and
    // the cells start 5 mm left of and above (x, y).
    const double cellSize = side / marker.cellsAcrossSquare;
    const double overhang = (marker.cells.cols - marker.cellsAcrossSquare) / 2.0 * cellSize;
    addCells(drawing, marker.cells, x - overhang, y - overhang, cellSize);
}

/// How far a marker's cells reach beyond its detected square of `side` millimetres.
double overhangOf(const TargetLayout::MarkerCells& marker, double side) {
    // Same formula as the overhang in addMarker, so the board size and the drawn cells agree.
    return (marker.cells.cols - marker.cellsAcrossSquare) / 2.0 * side / marker.cellsAcrossSquare;
}

using Drawings = std::vector<Drawing>;

std::optional<Drawings> chessboard(const MC::ChessboardInfo& info, double padding) {
    Drawing d;
    d.name = "Chessboard";
    // The board has one more square than grid_size in each direction, and the target origin sits
    // one square in from the top-left corner. A 9 x 6 grid of 20 mm cells gives 10 x 7 squares and
    // a page 200 mm plus twice the padding wide.
    const int columns = info.grid_size.x() + 1;
    const int rows = info.grid_size.y() + 1;
    const double cx = info.cell_size.x(), cy = info.cell_size.y();
    d.width = 2 * padding + columns * cx;
    d.height = 2 * padding + rows * cy;
    d.originX = padding + cx;
    d.originY = padding + cy;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            if ((r + c) % 2 == 0) d.rects.push_back({padding + c * cx, padding + r * cy, cx, cy});
    return Drawings{d};
}

std::optional<Drawings> charucoBoard(const MC::CharucoBoardInfo& info, double padding, std::string& reason) {
    Drawing d;
    d.name = "ChArUco board";
    const double cell = info.cell_size;
    d.width = 2 * padding + info.grid_size.x() * cell;
    d.height = 2 * padding + info.grid_size.y() * cell;
    // The ChArUco origin is the board's corner; marker positions from charucoMarkers are added to
    // the padding as offsets from that corner.
    d.originX = d.originY = padding;
    for (int r = 0; r < info.grid_size.y(); ++r)
        for (int c = 0; c < info.grid_size.x(); ++c)
            if ((r + c) % 2 == 0) d.rects.push_back({padding + c * cell, padding + r * cell, cell, cell});
    for (const TargetLayout::BoardMarker& m : TargetLayout::charucoMarkers(info)) {
        const TargetLayout::MarkerCells cells =
            TargetLayout::arucoCells(info.dictionary, m.id, info.detector_params.marker_border_bits, &reason);
        // Empty cells mean the marker could not be built; arucoCells has then set reason.
        if (cells.cells.empty()) return std::nullopt;
        addMarker(d, cells, padding + m.x, padding + m.y, info.marker_size);
    }
    return Drawings{d};
}

/// A board of square markers; `cellsOf` gives the cells of a marker id.
template <class CellsOf>
std::optional<Drawings> markerBoard(const std::string& name, const std::vector<TargetLayout::BoardMarker>& markers,
                                    double side, double separation, double padding, CellsOf cellsOf,
                                    std::string& reason) {
    if (markers.empty()) {
        reason = "the board holds no marker";
        return std::nullopt;
    }
    std::vector<TargetLayout::MarkerCells> cells;
    double overhang = 0.0;
    for (const TargetLayout::BoardMarker& m : markers) {
        cells.push_back(cellsOf(m.id, reason));
        if (cells.back().cells.empty()) return std::nullopt;
        // The largest overhang of all markers sets both the separation rule and the page margin.
        overhang = std::max(overhang, overhangOf(cells.back(), side));
    }
    // A negative separation skips this check. Two neighbours each reach into the gap, so it must
    // hold twice the overhang, with a small tolerance for rounding: an overhang of 2 mm fails a 3
    // mm separation and asks for 4 mm.
    if (separation >= 0.0 && 2 * overhang > separation + 1e-9) {
        reason = fmt::format(
            "the markers of this family reach {} mm beyond their square, so the marker separation must be at least "
            "{} mm, not {} mm",
            overhang, 2 * overhang, separation);
        return std::nullopt;
    }
    // Bounding box of all detected squares in target coordinates, seeded from the first marker,
    // which the empty check above guarantees.
    double minX = markers[0].x, minY = markers[0].y, maxX = minX + side, maxY = minY + side;
    for (const TargetLayout::BoardMarker& m : markers) {
        minX = std::min(minX, m.x);
        minY = std::min(minY, m.y);
        maxX = std::max(maxX, m.x + side);
        maxY = std::max(maxY, m.y + side);
    }
    Drawing d;
    d.name = name;
    d.width = 2 * (padding + overhang) + (maxX - minX);
    d.height = 2 * (padding + overhang) + (maxY - minY);
    // The page is the bounding box plus overhang and padding on each side, and the origin is
    // shifted so that the leftmost square lands there. With minX -10, padding 10 and overhang 2,
    // originX is 22 and the leftmost square starts at 12 mm.
    d.originX = padding + overhang - minX;
    d.originY = padding + overhang - minY;
    for (size_t i = 0; i < markers.size(); ++i)
        addMarker(d, cells[i], d.originX + markers[i].x, d.originY + markers[i].y, side);
    return Drawings{d};
}

/// One page per single marker, the marker centred on it.
std::optional<Drawings> singleMarkers(const std::string& name, const std::vector<TargetLayout::MarkerCells>& cells,
                                      const std::vector<double>& sides, double padding) {
    Drawings drawings;
    for (size_t i = 0; i < cells.size(); ++i) {
        // Full width of the cell image in millimetres: a 50 mm square of 6 cells across in an
        // 8-column image is about 66.7 mm.
        const double extent = sides[i] / cells[i].cellsAcrossSquare * cells[i].cells.cols;
        Drawing d;
        d.name = fmt::format("{} {}", name, i);
        d.width = d.height = 2 * padding + extent;
        // The target origin of a single marker is its centre.
        d.originX = d.originY = padding + extent / 2.0;
        addMarker(d, cells[i], d.originX - sides[i] / 2.0, d.originY - sides[i] / 2.0, sides[i]);
        drawings.push_back(std::move(d));
    }
    return drawings;
}

std::optional<Drawings> circleBoard(const MC::CircleBoardInfo& info, double padding, double diameter,
                                    std::string& reason) {
    const double spacing = info.circle_spacing;
    // Nearest neighbours: one spacing apart on a symmetric grid, sqrt(2) spacings on an
    // asymmetric one.
    const double closest = info.symmetric_grid ? spacing : std::sqrt(2.0) * spacing;
    // Written as a negated comparison so that a NaN diameter fails too; a diameter equal to the
    // closest distance also fails.
    if (!(diameter < closest)) {
        reason = fmt::format("circles of {} mm diameter touch their neighbours {} mm away", diameter, closest);
        return std::nullopt;
    }
    const int columns = info.grid_size.x(), rows = info.grid_size.y();
    // On an asymmetric grid, row r places column c at 2c + r % 2 spacings, so the span is
    // 2(columns - 1) spacings, plus one when a second row is shifted. Four columns and several
    // rows span 7 spacings.
    const double spanX = (info.symmetric_grid ? columns - 1 : 2 * (columns - 1) + (rows > 1 ? 1 : 0)) * spacing;
    const double spanY = (rows - 1) * spacing;
    Drawing d;
    d.name = "Circle board";
    // One spacing plus the padding surrounds the outer circle centres; because the diameter is
    // below the closest distance, every circle stays inside that margin.
    d.width = 2 * (padding + spacing) + spanX;
    d.height = 2 * (padding + spacing) + spanY;
    d.originX = d.originY = padding + spacing;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const double x = info.symmetric_grid ? c : 2 * c + r % 2;
            d.circles.push_back({d.originX + x * spacing, d.originY + r * spacing, diameter / 2.0});
        }
    return Drawings{d};
}

std::optional<Drawings> drawingsOf(const MC& config, double padding, double circleDiameter, std::string& reason) {
    switch (config.markerType()) {
        case MC::CHESSBOARD: return chessboard(config.chessboardParameters(), padding);
        case MC::CHARUCO_BOARD: return charucoBoard(config.CharucoBoardParameters(), padding, reason);
        case MC::ARUCO_BOARD: {
            const MC::ArucoBoardInfo info = config.ArucoBoardParameters();
            std::vector<TargetLayout::BoardMarker> markers;
            for (const MC::MarkerPlacement& p : info.layout()) markers.push_back({p.id, p.x, p.y});
            // A hand-made layout has no separation to keep; overlaps are the layout's own.
            const double separation = info.custom_layout.empty() ? info.marker_separation : -1.0;
            return markerBoard(
                "ArUco board", markers, info.cell_size, separation, padding,
                [&](int id, std::string& why) {
                    return TargetLayout::arucoCells(info.dictionary, id, info.detector_params.marker_border_bits, &why);
                },
                reason);
        }
        case MC::APRIL_TAG_BOARD: {
            const MC::AprilTagBoardInfo info = config.AprilTagBoardParameters();
            return markerBoard(
                "AprilTag board", TargetLayout::aprilTagBoardMarkers(info), info.marker_size, info.marker_separation,
                padding, [&](int id, std::string& why) { return TargetLayout::aprilTagCells(info.family, id, &why); },
                reason);
        }
        case MC::CIRCLE_BOARD: return circleBoard(config.circleBoardParameters(), padding, circleDiameter, reason);
        case MC::ARUCO_MARKERS: {
            std::vector<TargetLayout::MarkerCells> cells;
            std::vector<double> sides;
            for (const MC::ArucoMarkerInfo& m : config.ArucoMarkers()) {
                cells.push_back(
                    TargetLayout::arucoCells(m.dictionary, m.id, m.detectorParams.marker_border_bits, &reason));
                if (cells.back().cells.empty()) return std::nullopt;
                sides.push_back(m.size);
            }
            return singleMarkers("ArUco marker", cells, sides, padding);
        }
        case MC::APRIL_TAGS: {
            std::vector<TargetLayout::MarkerCells> cells;
            std::vector<double> sides;
            for (const MC::AprilTagInfo& t : config.AprilTags()) {
                cells.push_back(TargetLayout::aprilTagCells(t.family, t.id, &reason));
                if (cells.back().cells.empty()) return std::nullopt;
                sides.push_back(t.marker_size);
            }
            return singleMarkers("AprilTag", cells, sides, padding);
        }
        case MC::STAGS: reason = "STag markers cannot be generated: no STag library is available"; return std::nullopt;
        default: reason = fmt::format("unknown marker type {}", config.markerType()); return std::nullopt;
    }
}

/// Pixels across `millimetres` at `pixelsPerMm`, as a double so that nothing overflows.
double pixelsAcross(double millimetres, double pixelsPerMm) {
    // The small tolerance keeps a product that should be a whole number from rounding up through
    // floating error, and every page is at least one pixel. 210 mm at 300 DPI is about 2480.3
    // pixels, giving 2481.
    return std::max(1.0, std::ceil(millimetres * pixelsPerMm - 1e-9));
}

/// Pixel columns [first, end) whose centres lie in [from, to) millimetres.
std::pair<int, int> pixelSpan(double from, double to, double pixelsPerMm, int limit) {
    // Pixel i has its centre at (i + 0.5) / pixelsPerMm, so ceil(from * pixelsPerMm - 0.5) is the
    // first pixel whose centre is not left of from. At 10 pixels per mm, from = 1.0 mm gives pixel
    // 10, centred at 1.05 mm. Both ends are clamped to [0, limit].
    const int first = std::clamp(int(std::ceil(from * pixelsPerMm - 0.5)), 0, limit);
    const int end = std::clamp(int(std::ceil(to * pixelsPerMm - 0.5)), 0, limit);
    return {first, end};
}

cv::Mat rasterize(const Drawing& d, double pixelsPerMm) {
    const int width = int(pixelsAcross(d.width, pixelsPerMm));
    const int height = int(pixelsAcross(d.height, pixelsPerMm));
    // A white page; shapes are then set to 0 (black).
    cv::Mat image(height, width, CV_8UC1, cv::Scalar(255));
    for (const Drawing::Rect& r : d.rects) {
        const auto [x0, x1] = pixelSpan(r.x, r.x + r.width, pixelsPerMm, width);
        const auto [y0, y1] = pixelSpan(r.y, r.y + r.height, pixelsPerMm, height);
        if (x1 > x0 && y1 > y0) image(cv::Range(y0, y1), cv::Range(x0, x1)).setTo(0);
    }
    for (const Drawing::Circle& c : d.circles) {
        const auto [y0, y1] = pixelSpan(c.y - c.radius, c.y + c.radius, pixelsPerMm, height);
        for (int y = y0; y < y1; ++y) {
            // Per pixel row, the half chord is taken at that row's centre, so exactly the pixels
            // whose centres lie inside the circle turn black.
            const double dy = (y + 0.5) / pixelsPerMm - c.y;
            const double half = std::sqrt(std::max(0.0, c.radius * c.radius - dy * dy));
            const auto [x0, x1] = pixelSpan(c.x - half, c.x + half, pixelsPerMm, width);
            if (x1 > x0) image.row(y).colRange(x0, x1).setTo(0);
        }
    }
    return image;
}

std::string svgOf(const Drawings& drawings) {
    // Pages are laid side by side: the SVG is as wide as all pages together and as tall as the
    // tallest.
    double width = 0.0, height = 0.0;
    for (const Drawing& d : drawings) {
        width += d.width;
        height = std::max(height, d.height);
    }
    // The width and height are in millimetres and the viewBox matches them, so one user unit is
    // one millimetre and shape coordinates are written unchanged.
    std::string svg = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}mm\" height=\"{1}mm\" "
        "viewBox=\"0 0 {0} {1}\">\n"
        "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{1}\" fill=\"#ffffff\"/>\n",
        width, height);
    double offset = 0.0;
    for (const Drawing& d : drawings) {
        // Each page is shifted right by the widths of the pages before it.
        svg += fmt::format("<g transform=\"translate({} 0)\" fill=\"#000000\" stroke=\"none\" shape-rendering=\"crispEdges\">\n",
                           offset);
        svg += fmt::format("<title>{}</title>\n", d.name);
        for (const Drawing::Rect& r : d.rects)
            svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>\n", r.x, r.y, r.width, r.height);
        for (const Drawing::Circle& c : d.circles)
            svg += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"{}\"/>\n", c.x, c.y, c.radius);
        svg += "</g>\n";
        offset += d.width;
    }
    svg += "</svg>\n";
    return svg;
}

/// Writes `text` to `path` as every data file is saved, so that a failed write or an unusable
/// name (a NUL byte, a FIFO) leaves an existing file as it was.
bool writeReplacing(const std::string& path, const std::string& text, std::string& reason) {
    try {
        // writeFileAtomically is handed a callback that writes the text to the scratch path it is
        // given; any std::exception thrown while writing becomes the reason and a false result.
        DataIO::writeFileAtomically(path, [&](const std::string& scratch) {
            DataIO::writeBytes(scratch, text.data(), text.size());
            return true;
        });
        return true;
    } catch (const std::exception& e) {
        reason = e.what();
        return false;
    }
}

}  // namespace

MarkerGenerationAlgorithm::MarkerGenerationAlgorithm() = default;
MarkerGenerationAlgorithm::~MarkerGenerationAlgorithm() = default;

bool MarkerGenerationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    // Any non-null entry is refused; an empty list or one of only null entries is accepted.
    for (Data* entry : data)
        if (entry) return refuse("marker generation takes no input data");
    if (algorithm) *algorithm = new MarkerGenerationAlgorithm();
    return true;
}

std::string MarkerGenerationAlgorithm::logCategory() const { return kCategory; }

int MarkerGenerationAlgorithm::run() {
    // Cleared first so that a failed run leaves no matrices from an earlier run.
    m_pixelFromTarget.clear();
    const MC& config = p_markerConfig.value();
    const double dpi = p_dpi.value();
    const int padding = p_padding.value();
    // isfinite rejects NaN and infinity, which a plain comparison with zero would let through.
    if (!std::isfinite(dpi) || dpi <= 0.0) return fail(InvalidInput,
        fmt::format("the DPI must be a positive number, not {}", dpi));
    if (padding < 0) return fail(InvalidInput, fmt::format("the padding must not be negative, not {}", padding));
    if (config.markerType() == MC::STAGS)
        return fail(Unsupported, "STag markers cannot be generated: no STag library is available");
    std::string reason;
    if (!config.valid(&reason)) return fail(InvalidInput, "invalid marker configuration: " + reason);
    const double circleDiameter = p_circleDiameter.value();
    if (config.markerType() == MC::CIRCLE_BOARD && !(std::isfinite(circleDiameter) && circleDiameter > 0.0))
        return fail(InvalidInput, fmt::format("the circle diameter must be a positive number, not {}", circleDiameter));

    std::optional<Drawings> drawings;
    try {
        // The circle diameter parameter is multiplied by 10 before circleBoard compares it with
        // the spacing in millimetres: the default 1.0 draws 10 mm circles. Exceptions thrown by
        // OpenCV while the layout is built fail the run as Error.
        drawings = drawingsOf(config, padding, circleDiameter * 10.0, reason);
    } catch (const cv::Exception& e) {
        return fail(Error, libraryFailure(e));
    }
    if (!drawings) return fail(InvalidInput, reason);

    // Sizes are checked in doubles before any pixel is allocated.
    const double pixelsPerMm = dpi / 25.4;
    double total = 0.0;
    for (const Drawing& d : *drawings) {
        if (!std::isfinite(d.width) || !std::isfinite(d.height))
            return fail(InvalidInput, "the target's size is not finite");
        // Summed over all pages in doubles, so a huge target cannot overflow an integer before the
        // limit is checked.
        total += pixelsAcross(d.width, pixelsPerMm) * pixelsAcross(d.height, pixelsPerMm);
    }
    // The negated comparison also fails a NaN total.
    if (!(total <= double(kMaxPixels)))
        return fail(InvalidInput, fmt::format("the images would have {:.0f} pixels, more than the {} allowed; lower "
                                              "the DPI or the target's size",
                                              total, kMaxPixels));
    // A square or circle narrower than a pixel may cover no pixel centre at all: the image
    // would show another target than the one described (a board given in metres came out as
    // a few grey pixels).
    double smallest = std::numeric_limits<double>::infinity();
    for (const Drawing& d : *drawings) {
        // Circles count by their diameter. At 300 DPI a 0.05 mm square covers about 0.6 pixels and
        // fails the check below.
        for (const Drawing::Rect& r : d.rects) smallest = std::min({smallest, r.width, r.height});
        for (const Drawing::Circle& c : d.circles) smallest = std::min(smallest, 2.0 * c.radius);
    }
    if (smallest * pixelsPerMm < 1.0)
        return fail(InvalidInput, fmt::format("the target's smallest square or circle, {} mm across, is narrower than "
                                              "a pixel at {} DPI: raise the DPI (sizes are in millimetres)",
                                              smallest, dpi));

    auto output = std::make_unique<SharedImageSet>();
    if (config.markerType() == MC::ARUCO_MARKERS)
        output->setName("ArUco markers");
    else if (config.markerType() == MC::APRIL_TAGS)
        output->setName("AprilTags");
    else
        output->setName(drawings->front().name);
    std::vector<Eigen::Matrix3d> pixelFromTarget;
    try {
        for (const Drawing& d : *drawings) {
            std::unique_ptr<MemImage> image = MemImage::fromMat(rasterize(d, pixelsPerMm));
            // Spacing is millimetres per pixel, so the image keeps its printed size.
            image->setSpacing(Eigen::Vector3d(1.0 / pixelsPerMm, 1.0 / pixelsPerMm, 1.0));
            image->setMetric(true);
            output->add(std::move(image));
            Eigen::Matrix3d m = Eigen::Matrix3d::Identity();
            m(0, 0) = m(1, 1) = pixelsPerMm;
            // Maps target millimetres, as homogeneous 2-D points, to pixels with pixel centres at
            // integers: pixel = pixelsPerMm * (origin + x) - 0.5. With origin 10 mm at 10 pixels
            // per mm, target x = 0 lands at 99.5, the boundary between pixels 99 and 100.
            m(0, 2) = d.originX * pixelsPerMm - 0.5;
            m(1, 2) = d.originY * pixelsPerMm - 0.5;
            pixelFromTarget.push_back(m);
        }
    } catch (const cv::Exception& e) {
        // An OpenCV exception while the images are built is reported as OutOfMemory, like
        // bad_alloc.
        return fail(OutOfMemory, fmt::format("the images could not be created: {}", libraryFailure(e)));
    } catch (const std::bad_alloc&) {
        return fail(OutOfMemory, "not enough memory for the images");
    }

    const std::string& svgPath = p_outputSvgPath.value();
    // The SVG is written only after every image exists; if writing fails, the images are dropped
    // with the local set and the run fails as Error.
    if (!svgPath.empty() && !writeReplacing(svgPath, svgOf(*drawings), reason))
        return fail(Error, "the SVG file could not be written: " + reason);

    // Matrices and images are committed together, only after every step has succeeded.
    m_pixelFromTarget = std::move(pixelFromTarget);
    m_output.add(std::move(output));
    return Success;
}

namespace {

/// The marker configuration, in a block of its own, and the print's parameters.
constexpr auto kGenerationParameters = [](auto& self, auto&& visit) {
    // configure() and configuration() both go through this list, so the keys and their order match
    // in reading and writing.
    visit("MarkerConfiguration", asBlock(self.p_markerConfig));
    visit("padding", self.p_padding);
    visit("dpi", self.p_dpi);
    visit("circleDiameter", self.p_circleDiameter);
    visit("outputSvgPath", withType(self.p_outputSvgPath, Properties::Path));
};

}  // namespace

void MarkerGenerationAlgorithm::configure(const Properties* properties) {
    readParameters(properties, *this, kGenerationParameters);
}

void MarkerGenerationAlgorithm::configuration(Properties* properties) const {
    writeParameters(properties, *this, kGenerationParameters);
}

void MarkerGenerationAlgorithm::configureDefaults() {
    p_markerConfig = MarkerConfiguration();
    // Padding in millimetres; an empty SVG path means no SVG is written.
    p_padding = 10;
    p_dpi = 300.0;
    p_circleDiameter = 1.0;
    p_outputSvgPath = std::string();
}

}  // namespace Tervalon
