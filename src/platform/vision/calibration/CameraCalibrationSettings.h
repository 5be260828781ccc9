#pragma once

#include <array>

#include "platform/core/Configurable.h"

namespace Tervalon {

/// Options of camera calibration. Every setting is a public member (settings objects are
/// filled field by field); the access functions are there for code that prefers them.
class CameraCalibrationSettings : public Configurable {
public:
    enum LensModel { STANDARD = 0, FISHEYE = 1 };

    CameraCalibrationSettings() = default;
    CameraCalibrationSettings(const CameraCalibrationSettings&) = default;
    CameraCalibrationSettings(CameraCalibrationSettings&&) = default;
    CameraCalibrationSettings& operator=(const CameraCalibrationSettings&) = default;
    CameraCalibrationSettings& operator=(CameraCalibrationSettings&&) = default;
    ~CameraCalibrationSettings() override;

    /// Keys: "lensModel" (0 standard, 1 fisheye), "fixPrincipalPoint", "fixAspectRatio",
    /// "zeroRadialDistortion", "fixRadialDistortion" (three 0/1 values k1 k2 k3),
    /// "zeroTangentialDistortion", "recalibrateWithInliers", "stereoSameFocalLength",
    /// "useAutoSelection", "reprojectionErrorThreshold", "minDetections", "maxSelection".
    /// Missing or malformed keys keep their value.
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override { *this = CameraCalibrationSettings(); }

    bool operator==(const CameraCalibrationSettings& other) const;
    bool operator!=(const CameraCalibrationSettings& other) const { return !(*this == other); }

    bool fixPrincipalPoint() const { return m_fixPrincipalPoint; }
    void setFixPrincipalPoint(bool value) { m_fixPrincipalPoint = value; }
    bool fixAspectRatio() const { return m_fixAspectRatio; }
    void setFixAspectRatio(bool value) { m_fixAspectRatio = value; }
    bool zeroRadialDistortion() const { return m_zeroRadialDistortion; }
    void setZeroRadialDistortion(bool value) { m_zeroRadialDistortion = value; }
    bool zeroTangentialDistortion() const { return m_zeroTangentialDistortion; }
    void setZeroTangentialDistortion(bool value) { m_zeroTangentialDistortion = value; }
    bool recalibrateWithInliers() const { return m_recalibrateWithInliers; }
    void setRecalibrateWithInliers(bool value) { m_recalibrateWithInliers = value; }
    bool stereoSameFocalLength() const { return m_stereoSameFocalLength; }
    void setStereoSameFocalLength(bool value) { m_stereoSameFocalLength = value; }
    bool useAutoSelection() const { return m_useAutoSelection; }
    void setUseAutoSelection(bool value) { m_useAutoSelection = value; }
    double reprojectionErrorThreshold() const { return m_reprojectionErrorThreshold; }
    void setReprojectionErrorThreshold(double value) { m_reprojectionErrorThreshold = value; }
    int minDetections() const { return m_minDetections; }
    void setMinDetections(int value) { m_minDetections = value; }
    int maxSelection() const { return m_maxSelection; }
    void setMaxSelection(int value) { m_maxSelection = value; }

    LensModel m_lensModel = STANDARD;
    /// Keep the principal point (the image centre without initial intrinsics).
    bool m_fixPrincipalPoint = false;
    /// Keep fx / fy of the initial intrinsics.
    bool m_fixAspectRatio = false;
    /// Force k1, k2, k3 to zero.
    bool m_zeroRadialDistortion = false;
    /// Keep k1, k2, k3 (in this order) at their initial values.
    std::array<bool, 3> m_fixRadialDistortion = {false, false, false};
    /// Force p1, p2 to zero.
    bool m_zeroTangentialDistortion = false;
    /// Calibrate again with the images whose mean reprojection error is below the threshold.
    bool m_recalibrateWithInliers = false;
    /// Stereo calibration: both cameras share fx and fy.
    bool m_stereoSameFocalLength = false;
    /// Choose a subset of diverse views instead of using all.
    bool m_useAutoSelection = false;
    /// Pixels; inlier threshold of the recalibration.
    double m_reprojectionErrorThreshold = 1.0;
    /// Fewer detected points than this and an image is not used.
    int m_minDetections = 10;
    /// At most this many views when selecting automatically.
    int m_maxSelection = 30;
};

}  // namespace Tervalon
