#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/data/Algorithm.h"
#include "platform/vision/markers/MarkerConfiguration.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace Tervalon {

/// Renders a calibration target for printing: one 8-bit grayscale image of a board, or one
/// image per marker of a set of single markers, black on white, at `p_dpi` dots per inch
/// with a white border of `p_padding` millimetres on every side. Target lengths are read
/// in millimetres. The pixel spacing of the images is set to the printed size of a pixel.
///
/// When `p_outputSvgPath` is not empty the same drawing is also written there as an SVG
/// file in millimetres (through a temporary file that replaces the target only when
/// complete; a failed write fails the run and leaves an existing file untouched). Several
/// single markers share one SVG, side by side.
///
/// A run refuses a configuration that is not valid, STags (no STag library here), a DPI
/// that is not a positive finite number, a negative padding, for circle boards a circle
/// diameter that is not positive or makes neighbouring circles touch, and images of more
/// than kMaxPixels pixels (computed before anything is allocated).
class MarkerGenerationAlgorithm : public Algorithm {
public:
    MarkerGenerationAlgorithm();
    ~MarkerGenerationAlgorithm() override;

    /// Always true: the algorithm takes no input (an empty list or a list of null entries).
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    /// The target to render.
    ObservableParameter<MarkerConfiguration> p_markerConfig;
    /// White border around the target, in millimetres, on each side.
    ObservableParameter<int> p_padding{10};
    /// Resolution of the generated images in dots per inch.
    ObservableParameter<double> p_dpi{300.0};
    /// Diameter of the circles of a circle board, in centimetres.
    ObservableParameter<double> p_circleDiameter{1.0};
    /// Where to write an SVG of the target; nothing is written when empty.
    ObservableParameter<std::string> p_outputSvgPath{std::string()};

    /// Largest image a run produces, in pixels (a 16384 x 16384 image).
    static constexpr int64_t kMaxPixels = int64_t(1) << 28;

    /// After a successful run: per generated image, the affine map from target
    /// coordinates (millimetres; for single markers the marker's own frame, centred on it)
    /// to pixel coordinates (pixel centres at integers). Empty otherwise.
    const std::vector<Eigen::Matrix3d>& pixelFromTarget() const { return m_pixelFromTarget; }

    /// Keys "MarkerConfiguration" (sub-block), "padding", "dpi", "circleDiameter",
    /// "outputSvgPath".
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;

protected:
    int run() override;
    std::string logCategory() const override;

private:
    std::vector<Eigen::Matrix3d> m_pixelFromTarget;
};

}  // namespace Tervalon
