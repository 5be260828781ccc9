#pragma once

// Private to the calibration algorithms: finds a calibration target in 8-bit grayscale
// images with OpenCV (chessboards, circle grids, ArUco, ChArUco, the classic AprilTag
// families) and libapriltag (the other AprilTag families).

#include "platform/vision/markers/MarkerConfiguration.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Tervalon::TargetDetection {

/// What was found of the target in one image. Points come in the order of
/// MarkerConfiguration::markerPoints(); `pointIds` are indices into that list.
struct Result {
    bool found = false;
    std::string reason;  ///< why nothing usable was found
    std::vector<Eigen::Vector2d> imagePoints;
    std::vector<Eigen::Vector3d> objectPoints;
    std::vector<int> pointIds;
    /// Ids of the square markers found, in the order their corners appear (four points per
    /// marker; for ChArUco boards the points are chessboard corners instead).
    std::vector<int> markerIds;
};

/// Empty when targets of this configuration can be searched for, else the reason why not
/// (invalid description, STags).
std::string unsupportedReason(const MarkerConfiguration& config);

/// Searches one configuration in many images. Holds per-thread detector state, so use one
/// object per thread.
class Detector {
public:
    explicit Detector(const MarkerConfiguration& config);
    ~Detector();
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    Result detect(const cv::Mat& gray);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

/// Every image, in parallel, each result in the slot of its image; the configuration must
/// be supported (see unsupportedReason). An empty matrix gives "no image".
std::vector<Result> detectAll(const MarkerConfiguration& config, const std::vector<cv::Mat>& grays);

/// OpenCV may list a chessboard's corners from either end of the board. The printed
/// board's top-left square is black; when the two end squares differ in colour (an odd
/// number of inner corners in x plus y) the corners are put in the order in which the
/// square beyond the first one is the dark one. Boards that look the same upside down are
/// left as they are.
void orientChessboardCorners(const cv::Mat& gray, std::vector<cv::Point2f>& corners, const cv::Size& pattern);

/// Whether all points lie on the plane z = 0 of the target (boards, flat marker sets).
bool liesOnTargetPlane(const std::vector<Eigen::Vector3d>& points);

}  // namespace Tervalon::TargetDetection
