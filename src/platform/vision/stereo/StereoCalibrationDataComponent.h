#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/data/DataComponent.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tervalon {

/// The calibrated transformation between the two pinhole cameras of a stereo rig, attached
/// to the stereo image set (or image sets) they recorded. The intrinsics of each camera stay
/// in the CameraCalibrationDataComponent of its own image set.
class StereoCalibrationDataComponent : public DataComponent<StereoCalibrationDataComponent> {
public:
    StereoCalibrationDataComponent();
    StereoCalibrationDataComponent(const StereoCalibrationDataComponent& other) = default;
    /// Assigns by the parameter rule: listeners hear of a change only.
    StereoCalibrationDataComponent& operator=(const StereoCalibrationDataComponent& other) = default;
    ~StereoCalibrationDataComponent() override;

    std::string id() const override { return "StereoCalibrationDataComponent"; }

    /// Reads "leftToRightRegistration"; a missing or malformed key keeps the value.
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;
    /// The keys configuration() writes that `properties` lacks.
    static std::vector<std::string> missingParameters(const Properties& properties);

    /// Equal when all sixteen elements are equal (NaN never equals itself).
    bool operator==(const StereoCalibrationDataComponent& other) const;
    bool operator!=(const StereoCalibrationDataComponent& other) const { return !(*this == other); }

    /// right_from_left: maps a point in left-camera coordinates to right-camera coordinates
    /// (OpenCV's stereoCalibrate R, T). Identity by default.
    ObservableParameter<Eigen::Matrix4d> leftToRightRegistration;
};

}  // namespace Tervalon
