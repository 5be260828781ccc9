#pragma once

namespace Tervalon {

/// Hand-eye calibration: the transform between a tracked hand (robot flange, tracker) and a
/// camera seeing a calibration target.
class HandEyeCalibrationAlgorithm {
public:
    enum CalibrationMethod { TSAI_LENZ = 0, GLOBAL_MLSL = 1 };
    /// Direction of the poses of an input stream.
    enum StreamInfo { CALIB_TO_CAM = 0, CAM_TO_CALIB = 1, HAND_TO_BASE = 2, BASE_TO_HAND = 3 };
    enum class CalibrationType { EYE_IN_HAND = 0, EYE_ON_BASE = 1 };
};

}  // namespace Tervalon
