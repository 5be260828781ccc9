#include "platform/vision/calibration/CameraCalibrationSettings.h"

#include <vector>

#include "platform/core/Properties.h"

namespace Tervalon {

CameraCalibrationSettings::~CameraCalibrationSettings() = default;

void CameraCalibrationSettings::configure(const Properties* properties) {
    if (!properties) return;
    int lensModel = 0;
    if (properties->param("lensModel", lensModel) && (lensModel == STANDARD || lensModel == FISHEYE))
        m_lensModel = static_cast<LensModel>(lensModel);
    properties->param("fixPrincipalPoint", m_fixPrincipalPoint);
    properties->param("fixAspectRatio", m_fixAspectRatio);
    properties->param("zeroRadialDistortion", m_zeroRadialDistortion);
    std::vector<int> fixRadial;
    if (properties->param("fixRadialDistortion", fixRadial) && fixRadial.size() == 3)
        for (size_t i = 0; i < 3; ++i) m_fixRadialDistortion[i] = fixRadial[i] != 0;
    properties->param("zeroTangentialDistortion", m_zeroTangentialDistortion);
    properties->param("recalibrateWithInliers", m_recalibrateWithInliers);
    properties->param("stereoSameFocalLength", m_stereoSameFocalLength);
    properties->param("useAutoSelection", m_useAutoSelection);
    properties->param("reprojectionErrorThreshold", m_reprojectionErrorThreshold);
    properties->param("minDetections", m_minDetections);
    properties->param("maxSelection", m_maxSelection);
}

void CameraCalibrationSettings::configuration(Properties* properties) const {
    if (!properties) return;
    properties->setParam("lensModel", static_cast<int>(m_lensModel));
    properties->setParamType("lensModel", Properties::Enum);
    properties->setParam("fixPrincipalPoint", m_fixPrincipalPoint);
    properties->setParam("fixAspectRatio", m_fixAspectRatio);
    properties->setParam("zeroRadialDistortion", m_zeroRadialDistortion);
    properties->setParam("fixRadialDistortion",
                         std::vector<int>{m_fixRadialDistortion[0], m_fixRadialDistortion[1], m_fixRadialDistortion[2]});
    properties->setParam("zeroTangentialDistortion", m_zeroTangentialDistortion);
    properties->setParam("recalibrateWithInliers", m_recalibrateWithInliers);
    properties->setParam("stereoSameFocalLength", m_stereoSameFocalLength);
    properties->setParam("useAutoSelection", m_useAutoSelection);
    properties->setParam("reprojectionErrorThreshold", m_reprojectionErrorThreshold);
    properties->setParam("minDetections", m_minDetections);
    properties->setParam("maxSelection", m_maxSelection);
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
