/*
 * Lays calibration targets out in the target plane and draws single markers as cell images.
 * ChArUco and AprilTag grids become lists of markers with ids and plane positions; a ChArUco list
 * is also scaled to cells and handed to an OpenCV board, whose corners and marker neighbourhoods
 * are rebuilt to match it. Marker drawing takes one of two paths: OpenCV dictionaries for ArUco
 * and the families OpenCV knows, libapriltag for the others. Failures give an empty result and,
 * when a string is passed, the reason.
 */
#include "platform/vision/calibration_algorithms/TargetLayout.h"

#include "platform/vision/markers/MarkerOpenCV.h"

#include <apriltag/apriltag.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace Tervalon::TargetLayout {

using MC = MarkerConfiguration;

// Corners of an axis-aligned square on z = 0, starting at (x, y) and going along x first, then to
// the opposite corner and back along y.
std::array<Eigen::Vector3d, 4> squareCorners(double x, double y, double side) {
    return {Eigen::Vector3d(x, y, 0.0), Eigen::Vector3d(x + side, y, 0.0), Eigen::Vector3d(x + side, y + side, 0.0),
            Eigen::Vector3d(x, y + side, 0.0)};
}

// Markers sit in the cells where row + column is odd, numbered from starting_marker in row-major
// order; each position is the marker's lower-coordinate corner. For a 3 × 2 grid, cell (0,1) gets
// the first id and cells (1,0) and (1,2) get the next two.
std::vector<BoardMarker> charucoMarkers(const MC::CharucoBoardInfo& info) {
    std::vector<BoardMarker> markers;
    // Multiplied in 64 bits so that a huge grid cannot overflow before it is compared with
    // kMaxGridCells.
    const int64_t cells = int64_t(info.grid_size.x()) * info.grid_size.y();
    if (info.grid_size.x() <= 0 || info.grid_size.y() <= 0 || cells > MC::kMaxGridCells) return markers;
    // Centres the marker in its cell: a 10 mm cell with an 8 mm marker gives an inset of 1 mm.
    const double inset = (info.cell_size - info.marker_size) / 2.0;
    int id = info.starting_marker;
    for (int row = 0; row < info.grid_size.y(); ++row)
        for (int column = 0; column < info.grid_size.x(); ++column)
            if ((row + column) % 2 == 1)
                markers.push_back({id++, column * info.cell_size + inset, row * info.cell_size + inset});
    return markers;
}

cv::Ptr<cv::aruco::CharucoBoard> charucoBoard(const MC::CharucoBoardInfo& described) {
    cv::Ptr<cv::aruco::Dictionary> dictionary = MarkerOpenCV::arucoDictionary(described.dictionary);
    // In cells, not millimetres: OpenCV keeps the board in float and solves for its local
    // homographies without normalising, so a board of metre-sized or micrometre-sized cells
    // would lose every corner; in cells any scale the description allows behaves alike.
    MC::CharucoBoardInfo info = described;
    info.cell_size = 1.0;
    info.marker_size = described.marker_size / described.cell_size;
    const std::vector<BoardMarker> markers = charucoMarkers(info);
    // Rejects unknown dictionaries, grids without an inner corner in either direction and markers
    // that do not fit strictly inside a cell.
    if (!dictionary || markers.empty() || info.grid_size.x() < 2 || info.grid_size.y() < 2 ||
        !(info.marker_size > 0.0 && info.marker_size < 1.0))
        return nullptr;

    // Created by OpenCV for its private sizes, then given our layout: OpenCV 4.6 lays the
    // board out with y upwards and puts the first marker into the bottom row.
    cv::Ptr<cv::aruco::CharucoBoard> board = cv::aruco::CharucoBoard::create(
        info.grid_size.x(), info.grid_size.y(), float(info.cell_size), float(info.marker_size), dictionary);
    // OpenCV's own markers and ids are dropped, so the board's ids and corners follow
    // charucoMarkers exactly.
    board->objPoints.clear();
    board->ids.clear();
    for (const BoardMarker& marker : markers) {
        std::vector<cv::Point3f> corners;
        for (const Eigen::Vector3d& c : squareCorners(marker.x, marker.y, info.marker_size))
            corners.emplace_back(float(c.x()), float(c.y()), 0.0f);
        board->objPoints.push_back(corners);
        board->ids.push_back(marker.id);
    }
    board->chessboardCorners.clear();
    // Inner corners at whole-cell coordinates, row-major; a 5 × 4 grid gives 4 × 3 = 12 corners.
    for (int row = 1; row < info.grid_size.y(); ++row)
        for (int column = 1; column < info.grid_size.x(); ++column)
            board->chessboardCorners.emplace_back(float(column * info.cell_size), float(row * info.cell_size), 0.0f);

    // The markers whose centres are nearest to each chessboard corner (two inside the
    // board, one at its edge) and, of each, the corner touching the chessboard corner.
    const size_t cornerCount = board->chessboardCorners.size();
    board->nearestMarkerIdx.assign(cornerCount, {});
    board->nearestMarkerCorners.assign(cornerCount, {});
    // Squared distances closer together than (1 % of a cell)² count as ties, so float rounding
    // cannot drop one of two equally near markers.
    const double tolerance = std::pow(0.01 * info.cell_size, 2);
    for (size_t i = 0; i < cornerCount; ++i) {
        const cv::Point3f corner = board->chessboardCorners[i];
        double best = -1.0;
        std::vector<int>& nearest = board->nearestMarkerIdx[i];
        for (size_t j = 0; j < board->objPoints.size(); ++j) {
            cv::Point3f centre(0, 0, 0);
            for (const cv::Point3f& p : board->objPoints[j]) centre += p;
            centre *= 0.25f;
            const cv::Point3f d = corner - centre;
            const double distance = double(d.x) * d.x + double(d.y) * d.y;
            // A clearly nearer marker restarts the list; a tie is added to it, so edge corners
            // keep one marker and inner corners keep two.
            if (best < 0.0 || distance < best - tolerance) {
                nearest.assign(1, int(j));
                best = distance;
            } else if (std::fabs(distance - best) < tolerance) {
                nearest.push_back(int(j));
            }
        }
        // For each nearest marker, the index (0–3) of its corner closest to the chessboard corner,
        // kept in the same order as nearestMarkerIdx.
        for (int j : nearest) {
            int closest = 0;
            double closestDistance = -1.0;
            for (int k = 0; k < 4; ++k) {
                const cv::Point3f d = corner - board->objPoints[size_t(j)][size_t(k)];
                const double distance = double(d.x) * d.x + double(d.y) * d.y;
                if (closestDistance < 0.0 || distance < closestDistance) {
                    closestDistance = distance;
                    closest = k;
                }
            }
            board->nearestMarkerCorners[i].push_back(closest);
        }
    }
    return board;
}

// Every cell holds a tag; ids run row-major from 0 and positions step by marker size plus
// separation. With 10 mm tags and a 2 mm gap, the tag in row 1, column 2 of a 4-wide grid has id 6
// at (24, 12).
std::vector<BoardMarker> aprilTagBoardMarkers(const MC::AprilTagBoardInfo& info) {
    std::vector<BoardMarker> markers;
    const int64_t cells = int64_t(info.grid_size.x()) * info.grid_size.y();
    if (info.grid_size.x() <= 0 || info.grid_size.y() <= 0 || cells > MC::kMaxGridCells) return markers;
    const double pitch = info.marker_size + info.marker_separation;
    for (int row = 0; row < info.grid_size.y(); ++row)
        for (int column = 0; column < info.grid_size.x(); ++column)
            markers.push_back({row * info.grid_size.x() + column, column * pitch, row * pitch});
    return markers;
}

// The cell image is the marker's bits inside a border borderBits cells wide, so a 4 × 4 dictionary
// with a border of 1 gives 6 × 6 cells.
MarkerCells arucoCells(int dictionaryCode, int id, int borderBits, std::string* reason) {
    MarkerCells result;
    cv::Ptr<cv::aruco::Dictionary> dictionary = MarkerOpenCV::arucoDictionary(dictionaryCode);
    if (!dictionary) {
        if (reason) *reason = fmt::format("unknown ArUco dictionary {}", dictionaryCode);
        return result;
    }
    // The dictionary holds one row of bytesList per marker, so the row count bounds the ids.
    if (id < 0 || id >= dictionary->bytesList.rows) {
        if (reason) *reason = fmt::format("marker id {} is not in the dictionary", id);
        return result;
    }
    if (borderBits < 1) {
        if (reason) *reason = fmt::format("a marker needs a border of at least one cell, not {}", borderBits);
        return result;
    }
    const int side = dictionary->markerSize + 2 * borderBits;
    dictionary->drawMarker(id, side, result.cells, borderBits);
    result.cellsAcrossSquare = side;
    return result;
}

// True for the families OpenCV has a dictionary for; detection and drawing both use this split.
bool detectedByOpenCV(MC::AprilTagFamily family) {
    return MarkerOpenCV::aprilTagDictionary(family) != nullptr;
}

MarkerCells aprilTagCells(MC::AprilTagFamily family, int id, std::string* reason) {
    if (detectedByOpenCV(family)) {
        MarkerCells result;
        cv::Ptr<cv::aruco::Dictionary> dictionary = MarkerOpenCV::aprilTagDictionary(family);
        if (id < 0 || id >= dictionary->bytesList.rows) {
            if (reason) *reason = fmt::format("tag id {} is not in the family", id);
            return result;
        }
        // These tags are drawn with a fixed one-cell border.
        const int side = dictionary->markerSize + 2;
        dictionary->drawMarker(id, side, result.cells, 1);
        result.cellsAcrossSquare = side;
        return result;
    }
    MarkerCells result;
    MarkerOpenCV::AprilTagFamilyPtr tagFamily = MarkerOpenCV::createAprilTagFamily(family);
    if (!tagFamily) {
        if (reason) *reason = fmt::format("unknown AprilTag family {}", int(family));
        return result;
    }
    if (id < 0 || uint32_t(id) >= tagFamily->ncodes) {
        if (reason) *reason = fmt::format("tag id {} is not in the family", id);
        return result;
    }
    image_u8_t* image = apriltag_to_image(tagFamily.get(), id);
    if (!image) {
        if (reason) *reason = fmt::format("libapriltag could not draw tag {}", id);
        return result;
    }
    // Cloned because the libapriltag buffer is freed just below.
    result.cells = cv::Mat(image->height, image->width, CV_8UC1, image->buf, size_t(image->stride)).clone();
    // image_u8_destroy lives in libapriltag-utils, which we do not link; this is all it does.
    free(image->buf);
    free(image);
    // libapriltag leaves the cells outside the black border that carry no bit black (they
    // are transparent in the published images); print them white so that the corners of a
    // circular tag do not touch its neighbours.
    const int total = tagFamily->total_width;
    // The black square is width_at_border wide, plus one ring on each side for families with a
    // reversed border; both it and the bit grid are centred in total_width. With total 10 and
    // width 6 (not reversed), both start at cell 2.
    const int blackWidth = tagFamily->width_at_border + (tagFamily->reversed_border ? 2 : 0);
    const int blackStart = (total - blackWidth) / 2;
    const int bitStart = (total - tagFamily->width_at_border) / 2;
    // Marks the cells that carry a data bit, so that the whitening below spares bits lying outside
    // the border.
    cv::Mat isBit(total, total, CV_8UC1, cv::Scalar(0));
    for (uint32_t i = 0; i < tagFamily->nbits; ++i) {
        const int x = int(static_cast<int32_t>(tagFamily->bit_x[i])) + bitStart;  // negative outside the border
        const int y = int(static_cast<int32_t>(tagFamily->bit_y[i])) + bitStart;
        if (x >= 0 && y >= 0 && x < total && y < total) isBit.at<uint8_t>(y, x) = 1;
    }
    for (int y = 0; y < total; ++y)
        for (int x = 0; x < total; ++x) {
            const bool outsideBorder = x < blackStart || y < blackStart || x >= blackStart + blackWidth ||
                                       y >= blackStart + blackWidth;
            if (outsideBorder && !isBit.at<uint8_t>(y, x)) result.cells.at<uint8_t>(y, x) = 255;
        }
    // The square spans only the black border, while the cells image can be wider (total_width),
    // with bits outside the square.
    result.cellsAcrossSquare = tagFamily->width_at_border;
    return result;
}

}  // namespace Tervalon::TargetLayout
