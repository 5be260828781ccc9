#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

#include "platform/core/ObservableParameter.h"
#include "platform/data/DataComponent.h"
#include "platform/vision/calibration/CameraCalibrationSettings.h"

namespace Tervalon {

/// Intrinsic calibration of one camera, attached to the image set it was estimated from.
/// With the STANDARD lens model the distortion follows OpenCV's pinhole model and order
/// (k1, k2, p1, p2, k3), so it can be handed to cv::undistort and cv::projectPoints as it is;
/// with the FISHEYE model it holds the four coefficients of cv::fisheye (k1, k2, k3, k4, 0)
/// and only cv::fisheye may use them. Whoever reads the distortion must look at lensModel.
class CameraCalibrationDataComponent : public DataComponent<CameraCalibrationDataComponent> {
public:
    using Vector5d = Eigen::Matrix<double, 5, 1>;
    using LensModel = CameraCalibrationSettings::LensModel;

    CameraCalibrationDataComponent();
    CameraCalibrationDataComponent(const CameraCalibrationDataComponent& other) = default;
    /// Assigns every parameter by its rule: listeners hear of the values that changed.
    CameraCalibrationDataComponent& operator=(const CameraCalibrationDataComponent& other) = default;
    ~CameraCalibrationDataComponent() override;

    std::string id() const override { return "CameraCalibrationDataComponent"; }

    /// Reads "imageSize", "K", "distortion", "registration", "mre", "stdK", "stdDistortion",
    /// "lensModel" (0 standard, 1 fisheye); missing or malformed keys keep their value, except
    /// that "distortion" without "lensModel" is a standard camera's (written before
    /// calibrations had a lens model).
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;
    /// The keys configuration() writes that `properties` lacks ("lensModel" only when the
    /// tree is not an older one, see configure()); empty for every tree the writer makes.
    static std::vector<std::string> missingParameters(const Properties& properties);

    /// Equal when every value is equal (NaN never equals itself).
    bool operator==(const CameraCalibrationDataComponent& other) const;
    bool operator!=(const CameraCalibrationDataComponent& other) const { return !(*this == other); }

    /// Image size in pixels: width, height.
    ObservableParameter<Eigen::Vector2i> imageSize;
    /// Intrinsic matrix [fx 0 cx; 0 fy cy; 0 0 1].
    ObservableParameter<Eigen::Matrix3d> K;
    /// k1, k2, p1, p2, k3 (STANDARD) or k1, k2, k3, k4, 0 (FISHEYE).
    ObservableParameter<Vector5d> distortion;
    /// camera_to_world.
    ObservableParameter<Eigen::Matrix4d> registration;
    /// Mean reprojection error in pixels.
    ObservableParameter<double> mre;
    /// Standard deviations of fx, fy, cx, cy.
    ObservableParameter<Eigen::Vector4d> stdK;
    /// Standard deviations of the distortion coefficients, in the slots of `distortion`.
    ObservableParameter<Vector5d> stdDistortion;
    /// Which model the distortion belongs to.
    ObservableParameter<LensModel> lensModel;
};

}  // namespace Tervalon
