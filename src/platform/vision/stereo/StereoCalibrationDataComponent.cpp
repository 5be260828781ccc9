#include "platform/vision/stereo/StereoCalibrationDataComponent.h"

#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"

namespace Tervalon {

namespace {
constexpr const char* kRegistrationKey = "leftToRightRegistration";
}

StereoCalibrationDataComponent::StereoCalibrationDataComponent()
    : leftToRightRegistration(Eigen::Matrix4d::Identity()) {}

StereoCalibrationDataComponent::~StereoCalibrationDataComponent() = default;

void StereoCalibrationDataComponent::configure(const Properties* properties) {
    readParameter(properties, kRegistrationKey, leftToRightRegistration);
}

void StereoCalibrationDataComponent::configuration(Properties* properties) const {
    if (properties) writeParameter(properties, kRegistrationKey, leftToRightRegistration);
}

void StereoCalibrationDataComponent::configureDefaults() { *this = StereoCalibrationDataComponent(); }

bool StereoCalibrationDataComponent::operator==(const StereoCalibrationDataComponent& other) const {
    return leftToRightRegistration.value() == other.leftToRightRegistration.value();
}

}  // namespace Tervalon
