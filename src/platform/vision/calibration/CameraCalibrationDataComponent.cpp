#include "platform/vision/calibration/CameraCalibrationDataComponent.h"

#include "platform/core/Properties.h"

namespace Tervalon {

namespace {

template <class T>
bool readParameter(const Properties* properties, const char* key, ObservableParameter<T>& parameter) {
    T value;
    if (!properties->param(key, value)) return false;
    parameter = value;
    return true;
}

}  // namespace

CameraCalibrationDataComponent::CameraCalibrationDataComponent()
    : imageSize(Eigen::Vector2i::Zero()),
      K(Eigen::Matrix3d::Identity()),
      distortion(Vector5d::Zero()),
      registration(Eigen::Matrix4d::Identity()),
      mre(0.0),
      stdK(Eigen::Vector4d::Zero()),
      stdDistortion(Vector5d::Zero()),
      lensModel(CameraCalibrationSettings::STANDARD) {}

CameraCalibrationDataComponent::~CameraCalibrationDataComponent() = default;

void CameraCalibrationDataComponent::configure(const Properties* properties) {
    if (!properties) return;
    readParameter(properties, "imageSize", imageSize);
    readParameter(properties, "K", K);
    const bool readDistortion = readParameter(properties, "distortion", distortion);
    readParameter(properties, "registration", registration);
    readParameter(properties, "mre", mre);
    readParameter(properties, "stdK", stdK);
    readParameter(properties, "stdDistortion", stdDistortion);
    // The lens model says how to read the distortion, so it goes with it: coefficients saved
    // before the model was recorded are standard ones, and keeping a fisheye model for them
    // would mix the two.
    if (!properties->hasParam("lensModel")) {
        if (readDistortion) lensModel = CameraCalibrationSettings::STANDARD;
    } else {
        int model = -1;
        if (properties->param("lensModel", model) &&
            (model == CameraCalibrationSettings::STANDARD || model == CameraCalibrationSettings::FISHEYE))
            lensModel = static_cast<LensModel>(model);
    }
}

void CameraCalibrationDataComponent::configuration(Properties* properties) const {
    if (!properties) return;
    properties->setParam("imageSize", imageSize.value());
    properties->setParam("K", K.value());
    properties->setParam("distortion", distortion.value());
    properties->setParam("registration", registration.value());
    properties->setParam("mre", mre.value());
    properties->setParam("stdK", stdK.value());
    properties->setParam("stdDistortion", stdDistortion.value());
    properties->setParam("lensModel", static_cast<int>(lensModel.value()));
    properties->setParamType("lensModel", Properties::Enum);
}

void CameraCalibrationDataComponent::configureDefaults() { *this = CameraCalibrationDataComponent(); }

bool CameraCalibrationDataComponent::operator==(const CameraCalibrationDataComponent& other) const {
    return imageSize.value() == other.imageSize.value() && K.value() == other.K.value() &&
           distortion.value() == other.distortion.value() && registration.value() == other.registration.value() &&
           mre.value() == other.mre.value() && stdK.value() == other.stdK.value() &&
           stdDistortion.value() == other.stdDistortion.value() && lensModel.value() == other.lensModel.value();
}

}  // namespace Tervalon
