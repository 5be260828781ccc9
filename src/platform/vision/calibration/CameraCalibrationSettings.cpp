/*
 * Moves the calibration options to and from a Properties tree through one table,
 * kSettingsParameters, which readParameters and writeParameters both walk, so the two agree on
 * keys. The three radial-distortion flags are a std::array, so the RadialFlags adapter stores them
 * as a list of three integers and refuses any other count. Equality compares each of the twelve
 * settings.
 */
#include "platform/vision/calibration/CameraCalibrationSettings.h"

#include <vector>

#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"

namespace Tervalon {

CameraCalibrationSettings::~CameraCalibrationSettings() = default;

namespace {

/// The three radial flags, written as a list of 0/1 and read only from a list of three: any
/// other count is refused, as a matrix of the wrong size is.
template <class Flags>
struct RadialFlags {
    using ParameterAdapterTag = void;
    // A reference into the settings object; the adapter is a temporary made for the one visit that
    // uses it.
    Flags& flags;
    void read(const Properties& properties, const std::string& key) const {
        std::vector<int> values;
        // An absent or unreadable key leaves the flags as they were.
        if (!properties.param(key, values)) return;
        if (values.size() != 3) {
            // A list of any other length, two values for example, is reported with the text found
            // and the form expected, and no flag changes.
            PropertiesReadWatch::noteRefused(properties, key, properties.paramText(key).value_or(""),
                                             "3 values (k1, k2, k3)");
            return;
        }
        // Any nonzero value counts as set: "0 2 0" reads as false, true, false.
        for (size_t i = 0; i < 3; ++i) flags[i] = values[i] != 0;
    }
    void write(Properties& properties, const std::string& key) const {
        // Each flag is written as 0 or 1 through the bool-to-int conversion.
        properties.setParam(key, std::vector<int>{flags[0], flags[1], flags[2]});
    }
};

// Deduces Flags from the member, so the table can wrap it in a single call.
template <class Flags>
RadialFlags<Flags> radialFlags(Flags& flags) {
    return {flags};
}

constexpr auto kSettingsParameters = [](auto& self, auto&& visit) {
    using S = CameraCalibrationSettings;
    // Only codes 0 and 1 pass as a lens model.
    visit("lensModel", asEnum(self.m_lensModel, [](int code) { return code == S::STANDARD || code == S::FISHEYE; }));
    visit("fixPrincipalPoint", self.m_fixPrincipalPoint);
    visit("fixAspectRatio", self.m_fixAspectRatio);
    visit("zeroRadialDistortion", self.m_zeroRadialDistortion);
    visit("fixRadialDistortion", radialFlags(self.m_fixRadialDistortion));
    visit("zeroTangentialDistortion", self.m_zeroTangentialDistortion);
    visit("recalibrateWithInliers", self.m_recalibrateWithInliers);
    visit("stereoSameFocalLength", self.m_stereoSameFocalLength);
    visit("useAutoSelection", self.m_useAutoSelection);
    visit("reprojectionErrorThreshold", self.m_reprojectionErrorThreshold);
    visit("minDetections", self.m_minDetections);
    visit("maxSelection", self.m_maxSelection);
};

}  // namespace

void CameraCalibrationSettings::configure(const Properties* properties) {
    readParameters(properties, *this, kSettingsParameters);
}

void CameraCalibrationSettings::configuration(Properties* properties) const {
    writeParameters(properties, *this, kSettingsParameters);
}

bool CameraCalibrationSettings::operator==(const CameraCalibrationSettings& other) const {
    return m_lensModel == other.m_lensModel && m_fixPrincipalPoint == other.m_fixPrincipalPoint &&
           m_fixAspectRatio == other.m_fixAspectRatio && m_zeroRadialDistortion == other.m_zeroRadialDistortion &&
           m_fixRadialDistortion == other.m_fixRadialDistortion &&
           m_zeroTangentialDistortion == other.m_zeroTangentialDistortion &&
           m_recalibrateWithInliers == other.m_recalibrateWithInliers &&
           m_stereoSameFocalLength == other.m_stereoSameFocalLength && m_useAutoSelection == other.m_useAutoSelection &&
           m_reprojectionErrorThreshold == other.m_reprojectionErrorThreshold &&
           m_minDetections == other.m_minDetections && m_maxSelection == other.m_maxSelection;
}

}  // namespace Tervalon
