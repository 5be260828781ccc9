#include "platform/vision/stereo/StereoCalibrationDataComponent.h"

#include "platform/core/Properties.h"

namespace Tervalon {

namespace {
constexpr const char* kRegistrationKey = "leftToRightRegistration";
}

StereoCalibrationDataComponent::StereoCalibrationDataComponent()
    : leftToRightRegistration(Eigen::Matrix4d::Identity()) {}

StereoCalibrationDataComponent::~StereoCalibrationDataComponent() = default;

void StereoCalibrationDataComponent::configure(const Properties* properties) {
    if (!properties) return;
    Eigen::Matrix4d registration;
    if (properties->param(kRegistrationKey, registration)) leftToRightRegistration = registration;
}

void StereoCalibrationDataComponent::configuration(Properties* properties) const {
    if (!properties) return;
    properties->setParam(kRegistrationKey, leftToRightRegistration.value());
}

void StereoCalibrationDataComponent::configureDefaults() { *this = StereoCalibrationDataComponent(); }

bool StereoCalibrationDataComponent::operator==(const StereoCalibrationDataComponent& other) const {
    return leftToRightRegistration.value() == other.leftToRightRegistration.value();
}

}  // namespace Tervalon
