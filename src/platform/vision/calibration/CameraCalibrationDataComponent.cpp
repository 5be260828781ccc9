/*
 * Keeps one camera's calibration in observable parameters and moves it to and from a Properties
 * tree. A single table, kCalibrationParameters, gives each field its key, and readParameters,
 * writeParameters and absentParameters all walk it, so reading, writing and the list of missing
 * keys share the same keys in the same order. The lens model is read with a fallback for trees
 * that hold a distortion but no model.
 */
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"

#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"

namespace Tervalon {

namespace {

// Generic over `self`, so the same table serves a mutable component when reading and a const one
// when writing.
constexpr auto kCalibrationParameters = [](auto& self, auto&& visit) {
    using S = CameraCalibrationSettings;
    visit("imageSize", self.imageSize);
    visit("K", self.K);
    visit("distortion", self.distortion);
    visit("registration", self.registration);
    visit("mre", self.mre);
    visit("stdK", self.stdK);
    visit("stdDistortion", self.stdDistortion);
    // The lens model says how to read the distortion, so it goes with it: coefficients saved
    // before the model was recorded are standard ones, and keeping a fisheye model for them
    // would mix the two.
    visit("lensModel",
          orInOlderFiles(asEnum(self.lensModel, [](int code) { return code == S::STANDARD || code == S::FISHEYE; }),
                         S::STANDARD, [](const Properties& older) {
                             // A tree counts as an older one when it holds a readable
                             // "distortion"; the vector is only a target for that test. Such a
                             // tree gives STANDARD, and asEnum accepts only codes 0 and 1.
                             CameraCalibrationDataComponent::Vector5d coefficients;
                             return older.param("distortion", coefficients);
                         }));
};

}  // namespace

// A zero image size means no size was recorded, which cameraOf takes as fitting any images.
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
    // A null tree leaves every value as it was.
    if (!properties) return;
    readParameters(properties, *this, kCalibrationParameters);
}

void CameraCalibrationDataComponent::configuration(Properties* properties) const {
    writeParameters(properties, *this, kCalibrationParameters);
}

std::vector<std::string> CameraCalibrationDataComponent::missingParameters(const Properties& properties) {
    // Built only to give the table fields to walk; its values do not matter.
    CameraCalibrationDataComponent keys;
    return absentParameters(properties, keys, kCalibrationParameters);
}

// Assignment from a fresh component rather than field by field, so listeners hear of each value
// that changes.
void CameraCalibrationDataComponent::configureDefaults() { *this = CameraCalibrationDataComponent(); }

bool CameraCalibrationDataComponent::operator==(const CameraCalibrationDataComponent& other) const {
    return imageSize.value() == other.imageSize.value() && K.value() == other.K.value() &&
           distortion.value() == other.distortion.value() && registration.value() == other.registration.value() &&
           mre.value() == other.mre.value() && stdK.value() == other.stdK.value() &&
           stdDistortion.value() == other.stdDistortion.value() && lensModel.value() == other.lensModel.value();
}

}  // namespace Tervalon
