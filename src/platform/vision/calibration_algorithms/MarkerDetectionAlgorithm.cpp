/*
 * Runs the target detector over every image of the borrowed set and, when the set carries a camera
 * calibration, turns each detection into a pose and a reprojection. run() clears the previous
 * results, checks the configuration, converts the images to gray, derives the camera, detects the
 * target in all images, then gathers the per-image lists in locals. Only after the last check can
 * no longer fail are the locals moved into the members, so a failed run leaves every result empty.
 * configure() and configuration() share one parameter list through visitParameters, so reading and
 * writing use the same keys.
 */
#include "platform/vision/calibration_algorithms/MarkerDetectionAlgorithm.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/calibration_algorithms/CalibrationGeometry.h"
#include "platform/vision/calibration_algorithms/TargetDetection.h"
#include "platform/vision/imaging/GrayImage.h"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <optional>

namespace Tervalon {

namespace {
const char* kCategory = "MarkerDetection";
}

MarkerDetectionAlgorithm::MarkerDetectionAlgorithm(SharedImageSet* images) : Algorithm(1), m_images(images) {}

MarkerDetectionAlgorithm::~MarkerDetectionAlgorithm() = default;

bool MarkerDetectionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    SharedImageSet* images = oneImageSet(data);
    if (!images) return false;
    if (!CalibrationGeometry::supportedImages(*images)) return false;
    if (algorithm) *algorithm = new MarkerDetectionAlgorithm(images);
    return true;
}

std::vector<Eigen::Isometry3d> MarkerDetectionAlgorithm::cameraPoses(std::vector<double>* reprojectionErrors) const {
    if (reprojectionErrors) *reprojectionErrors = m_poseErrors;
    return m_poses;
}

void MarkerDetectionAlgorithm::clearResults() {
    m_imagePoints.clear();
    m_reprojected.clear();
    m_objectPoints.clear();
    m_pointIds.clear();
    m_markerIds.clear();
    m_poses.clear();
    m_poseErrors.clear();
    m_poseImages.clear();
}

std::string MarkerDetectionAlgorithm::logCategory() const { return kCategory; }

int MarkerDetectionAlgorithm::run() {
    // Cleared first so that a run failing at any later step leaves empty results rather than those
    // of an earlier run.
    clearResults();
    std::string reason = TargetDetection::unsupportedReason(m_markerConfig);
    // STags are reported as Unsupported; every other rejected configuration counts as
    // InvalidInput.
    if (!reason.empty()) return fail(m_markerConfig.markerType() == MarkerConfiguration::STAGS ? Unsupported : InvalidInput, reason);
    std::vector<cv::Mat> grays;
    if (!grayImages(m_images, grays, &reason)) return fail(InvalidInput, reason);

    // Poses need the camera: taken from the calibration the image set carries, if any.
    std::optional<CalibrationGeometry::Camera> camera;
    if (const auto* calibration = m_images->components().findComponent<CameraCalibrationDataComponent>()) {
        // The camera is built for the first image's size, so with a calibration every image must
        // have that size; without one the sizes are not compared.
        camera = CalibrationGeometry::cameraOf(*calibration, grays.front().size(), &reason);
        if (!camera) return fail(InvalidInput, reason);
        for (const cv::Mat& gray : grays)
            if (gray.size() != grays.front().size())
                return fail(InvalidInput, "the images have different sizes, so one calibration cannot describe them");
    }

    const std::vector<TargetDetection::Result> results = TargetDetection::detectAll(m_markerConfig, grays);

    std::vector<std::vector<Eigen::Vector2d>> imagePoints, reprojected;
    std::vector<std::vector<Eigen::Vector3d>> objectPoints;
    std::vector<std::vector<int>> pointIds, markerIds;
    std::vector<Eigen::Isometry3d> poses;
    std::vector<double> poseErrors;
    std::vector<int> poseImages;
    int found = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        const TargetDetection::Result& r = results[i];
        if (r.found)
            ++found;
        else
            Log::log(Log::Info, kCategory, fmt::format("image {}: {}", i, r.reason));
        // Every image gets an entry in each per-image list, found or not, so index i of these
        // lists is always the image index; reprojected starts empty and is filled only once a pose
        // exists.
        imagePoints.push_back(r.imagePoints);
        objectPoints.push_back(r.objectPoints);
        pointIds.push_back(r.pointIds);
        markerIds.push_back(r.markerIds);
        reprojected.emplace_back();
        if (!r.found || !camera) continue;
        std::optional<Eigen::Isometry3d> pose = CalibrationGeometry::estimatePose(*camera, r.objectPoints, r.imagePoints, &reason);
        // A failed pose only logs a warning: the image keeps its detected points, but poses,
        // poseErrors and poseImages skip it. With poses for images 0 and 2 only, poseImages is {0,
        // 2}.
        if (!pose) {
            Log::log(Log::Warning, kCategory, fmt::format("image {}: no pose: {}", i, reason));
            continue;
        }
        reprojected.back() = CalibrationGeometry::project(*camera, *pose, r.objectPoints);
        poses.push_back(*pose);
        poseErrors.push_back(CalibrationGeometry::meanDistance(r.imagePoints, reprojected.back()));
        poseImages.push_back(int(i));
    }
    // The first image's reason stands in the message for why the target was missing everywhere.
    if (found == 0)
        return fail(Error, fmt::format("the target was found in none of the {} images ({})", results.size(),
                                       results.front().reason));

    if (outputVisualization) {
        auto overlay = std::make_unique<SharedImageSet>();
        overlay->setName(m_images->name().empty() ? "Detections" : m_images->name() + " detections");
        for (size_t i = 0; i < grays.size(); ++i)
            overlay->add(MemImage::fromMat(CalibrationGeometry::drawPoints(grays[i], imagePoints[i], reprojected[i])));
        m_output.add(std::move(overlay));
    }
    // Results are committed only here, after every check has passed.
    m_imagePoints = std::move(imagePoints);
    m_reprojected = std::move(reprojected);
    m_objectPoints = std::move(objectPoints);
    m_pointIds = std::move(pointIds);
    m_markerIds = std::move(markerIds);
    m_poses = std::move(poses);
    m_poseErrors = std::move(poseErrors);
    m_poseImages = std::move(poseImages);
    return Success;
}

template <class Self, class Visit>
void MarkerDetectionAlgorithm::visitParameters(Self& self, Visit&& visit) {
    visit("outputVisualization", self.outputVisualization);
    visit("MarkerConfiguration", asBlock(self.m_markerConfig));
}

void MarkerDetectionAlgorithm::configure(const Properties* properties) {
    // A null Properties is ignored and leaves the parameters as they were.
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void MarkerDetectionAlgorithm::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

}  // namespace Tervalon
