#pragma once

#include "platform/vision/markers/MarkerConfiguration.h"

#include <opencv2/aruco.hpp>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/features2d.hpp>

#include <memory>

struct apriltag_family;

/// The marker descriptions in OpenCV's and libapriltag's terms, for the detection and
/// generation algorithms. Every function expects a description that passed
/// MarkerConfiguration::valid(); for other input they return null rather than throw.
namespace Tervalon::MarkerOpenCV {

cv::Ptr<cv::aruco::DetectorParameters> toOpenCV(const MarkerConfiguration::DetectorParameters& params);
cv::SimpleBlobDetector::Params toOpenCV(const MarkerConfiguration::CircleBoardDetectorParameters& params);

/// A predefined ArUco dictionary by its code (0 ... 16); null for another code.
cv::Ptr<cv::aruco::Dictionary> arucoDictionary(int code);
/// The OpenCV dictionary of an AprilTag family (Tag16h5, Tag25h9, Tag36h10, Tag36h11);
/// null for the families only libapriltag knows.
cv::Ptr<cv::aruco::Dictionary> aprilTagDictionary(MarkerConfiguration::AprilTagFamily family);

/// The board with the layout of MarkerConfiguration (ids, corners as markerPoints() gives them).
cv::Ptr<cv::aruco::Board> arucoBoard(const MarkerConfiguration::ArucoBoardInfo& info);
/// The ChArUco board; its marker ids start at `starting_marker`.
cv::Ptr<cv::aruco::CharucoBoard> charucoBoard(const MarkerConfiguration::CharucoBoardInfo& info);

/// Releases a family with the destroy function of its own kind.
struct AprilTagFamilyDeleter {
    void (*destroy)(apriltag_family*) = nullptr;
    void operator()(apriltag_family* family) const {
        if (family && destroy) destroy(family);
    }
};
using AprilTagFamilyPtr = std::unique_ptr<apriltag_family, AprilTagFamilyDeleter>;
/// libapriltag's description of a family (every family); null for an unknown value.
AprilTagFamilyPtr createAprilTagFamily(MarkerConfiguration::AprilTagFamily family);

}  // namespace Tervalon::MarkerOpenCV
