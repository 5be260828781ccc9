/*
 * Reads, writes, resets and compares the stereo rig's one parameter, the 4x4 left-to-right
 * registration. configure, configuration and missingParameters all go through one parameter table,
 * so they handle the same key.
 */
#include "platform/vision/stereo/StereoCalibrationDataComponent.h"

#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"

namespace Tervalon {

namespace {
constexpr auto kStereoCalibrationParameters = [](auto& self, auto&& visit) {
    visit("leftToRightRegistration", self.leftToRightRegistration);
};
}

StereoCalibrationDataComponent::StereoCalibrationDataComponent()
    : leftToRightRegistration(Eigen::Matrix4d::Identity()) {}

StereoCalibrationDataComponent::~StereoCalibrationDataComponent() = default;

void StereoCalibrationDataComponent::configure(const Properties* properties) {
    readParameters(properties, *this, kStereoCalibrationParameters);
}

void StereoCalibrationDataComponent::configuration(Properties* properties) const {
    writeParameters(properties, *this, kStereoCalibrationParameters);
}

std::vector<std::string> StereoCalibrationDataComponent::missingParameters(const Properties& properties) {
    // A default-built instance is needed only as the object whose keys are checked against
    // `properties`.
    StereoCalibrationDataComponent keys;
    return absentParameters(properties, keys, kStereoCalibrationParameters);
}

// Assigning a fresh instance returns the registration to identity, and any other parameter added
// to the table is reset the same way.
void StereoCalibrationDataComponent::configureDefaults() { *this = StereoCalibrationDataComponent(); }

bool StereoCalibrationDataComponent::operator==(const StereoCalibrationDataComponent& other) const {
    // The comparison is exact and element by element, so a registration that differs by rounding
    // counts as a change.
    return leftToRightRegistration.value() == other.leftToRightRegistration.value();
}

}  // namespace Tervalon
