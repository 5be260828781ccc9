#pragma once

// Targets for the calibration-algorithm tests: descriptions, printed images and views of
// them through a known camera.

#include "platform/core/Log.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration_algorithms/MarkerGenerationAlgorithm.h"
#include "platform/vision/markers/MarkerConfiguration.h"
#include "support/RenderTarget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Tervalon::TestSupport {

using MC = MarkerConfiguration;

inline MC chessboardConfig() {
    MC config;
    config.setMarkerType(MC::CHESSBOARD);
    MC::ChessboardInfo info;
    info.grid_size = {9, 6};
    info.cell_size = {25.0, 25.0};
    config.setChessboardParameters(info);
    return config;
}

inline MC charucoConfig() {
    MC config;
    config.setMarkerType(MC::CHARUCO_BOARD);
    MC::CharucoBoardInfo info;
    info.grid_size = {9, 6};
    info.cell_size = 25.0;
    info.marker_size = 18.0;
    info.dictionary = 0;  // DICT_4X4_50
    info.starting_marker = 3;
    config.setCharucoBoardParameters(info);
    return config;
}

inline MC circleBoardConfig(bool symmetric = true) {
    MC config;
    config.setMarkerType(MC::CIRCLE_BOARD);
    MC::CircleBoardInfo info;
    info.grid_size = symmetric ? Eigen::Vector2i(9, 6) : Eigen::Vector2i(4, 9);
    info.circle_spacing = 25.0;
    info.symmetric_grid = symmetric;
    info.detector_params.max_area = 20000.0f;
    config.setCircleBoardParameters(info);
    return config;
}

inline MC arucoBoardConfig() {
    MC config;
    config.setMarkerType(MC::ARUCO_BOARD);
    MC::ArucoBoardInfo info;
    info.grid_size = {5, 4};
    info.cell_size = 35.0;
    info.marker_separation = 10.0;
    info.dictionary = 1;  // DICT_4X4_100
    info.starting_marker = 7;
    config.setArucoBoardParameters(info);
    return config;
}

inline MC aprilTagBoardConfig(MC::AprilTagFamily family, double separation = 20.0, double markerSize = 35.0,
                             Eigen::Vector2i grid = {4, 3}) {
    MC config;
    config.setMarkerType(MC::APRIL_TAG_BOARD);
    MC::AprilTagBoardInfo info;
    info.grid_size = grid;
    info.marker_size = markerSize;
    info.marker_separation = separation;
    info.family = family;
    config.setAprilTagBoardParameters(info);
    return config;
}

/// A printed target: the generated image and where target coordinates fall on it.
struct PrintedTarget {
    cv::Mat image;
    Eigen::Matrix3d pixelFromTarget = Eigen::Matrix3d::Identity();
};

/// Generates the target with MarkerGenerationAlgorithm; fails the test when it cannot.
/// 127 dpi is 5 pixels per millimetre: the edges of squares of whole millimetres fall on
/// pixel boundaries, so the printed corners are where the description says, not up to
/// half a printed pixel beside it.
inline std::vector<PrintedTarget> printTarget(const MC& config, double dpi = 127.0, int padding = 20,
                                              double circleDiameterCm = 1.2) {
    MarkerGenerationAlgorithm generator;
    generator.p_markerConfig = config;
    generator.p_dpi = dpi;
    generator.p_padding = padding;
    generator.p_circleDiameter = circleDiameterCm;
    generator.compute();
    std::vector<PrintedTarget> printed;
    EXPECT_EQ(generator.status(), Algorithm::Success);
    OwningDataList output = generator.takeOutput();
    std::unique_ptr<SharedImageSet> images = output.extractFirstImage();
    if (!images) {
        ADD_FAILURE() << "no image generated";
        return printed;
    }
    for (int i = 0; i < images->size(); ++i)
        printed.push_back({images->get(i)->mem()->mat().clone(), generator.pixelFromTarget()[size_t(i)]});
    return printed;
}

/// The camera of the tests: 1280 x 960, f = 800, principal point slightly off centre,
/// mild barrel distortion.
inline PinholeCamera testCamera(double k1 = -0.08, double k2 = 0.02) {
    return PinholeCamera::make(800.0, 645.0, 478.0, cv::Size(1280, 960), k1, k2);
}

/// The renderer of testCamera(); building one undistorts every sub-pixel, so the tests share it.
inline const TargetRenderer& testRenderer() {
    static const TargetRenderer renderer(testCamera());
    return renderer;
}

/// An image set of the given grayscale views.
inline std::unique_ptr<SharedImageSet> imageSetOf(const std::vector<cv::Mat>& views) {
    auto set = std::make_unique<SharedImageSet>();
    for (const cv::Mat& view : views) set->add(MemImage::fromMat(view.clone()));
    return set;
}

/// Centre of the target's points.
inline Eigen::Vector3d centreOf(const MC& config) {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    const std::vector<Eigen::Vector3d> points = config.markerPoints();
    for (const Eigen::Vector3d& p : points) centre += p;
    return centre / double(points.size());
}

/// Collects the log messages of level `level` or above while alive.
class LogCapture {
public:
    explicit LogCapture(int level = Log::Warning) {
        m_sink = Log::addSink([this, level](int l, const std::string&, const std::string& message) {
            if (l >= level) m_messages.push_back(message);
        });
    }
    ~LogCapture() { Log::removeSink(m_sink); }
    const std::vector<std::string>& messages() const { return m_messages; }
    bool contains(const std::string& part) const {
        for (const std::string& m : m_messages)
            if (m.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::string text;
        for (const std::string& m : m_messages) text += m + "\n";
        return text;
    }

private:
    int m_sink = 0;
    std::vector<std::string> m_messages;
};

}  // namespace Tervalon::TestSupport
