// Binds platform/vision/calibration_algorithms/MarkerGenerationAlgorithm.h: generate_markers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include "platform/bindings/Dedent.h"
#include "platform/io/DataIO.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration_algorithms/MarkerGenerationAlgorithm.h"
#include "vision/functions/FunctionRegistration.h"
#include "vision/functions/TargetDescription.h"
#include "vision/module/AlgorithmRunner.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace Tervalon::VisionPython {
namespace {

using MC = MarkerConfiguration;

// Exposes generate_markers, which renders an image of a calibration marker or board and can also
// write it as an SVG file. One overload is registered per description type, and only circle boards
// and the string form take a circle diameter. A call converts the description, checks DPI and
// padding, copies the settings onto a generation algorithm and returns the first image set it
// outputs. The two docstring texts are templates whose three placeholders are filled once, at
// registration.
constexpr const char* kGenerateMarkersDoc = R"(
	The algorithm generates images{} of calibration markers/boards.

	Parameters:
		config: configuration of the marker used
		padding: allows to add a white border around the marker/board from each side (in millimeters).
		dpi: specifies dots per inch for the generated marker/board image.{}
		{}

	Returns:
		output image board)";

constexpr const char* kGenerateMarkersWithDiameterDoc = R"(
	The algorithm generates images{} of calibration markers/boards.

	Parameters:
		config: configuration of the marker used
		padding: allows to add a white border around the marker/board from each side (in millimeters).
		dpi: specifies dots per inch for the generated marker/board image.{}
		circle_diameter: circle diameter in centimeters (only relevant for circle boards).
		{}

	Returns:
		output image board)";

// circleDiameter is optional so that overloads without that keyword leave the algorithm's own
// diameter untouched.
template <class Description>
std::shared_ptr<SharedImageSet> generateMarkers(const Description& description, int padding, double dpi,
                                                std::optional<double> circleDiameter,
                                                const std::string& outputSvgPath) {
    MarkerGenerationAlgorithm algorithm;
    // The description is converted before the numeric checks, so a malformed description raises
    // its own error even when DPI or padding are also out of range.
    const MarkerConfiguration configuration = toMarkerConfiguration(description);
    // Written so that a DPI that is not a number fails the test too: it would reach the
    // rendering with an undefined image size.
    if (!(dpi >= 25.4 && dpi <= 10000.0)) throw py::value_error("DPI value must be between 25.4 and 10000.");
    // The cast makes a negative padding wrap to a huge unsigned value, so one comparison refuses
    // both ends: -1 becomes 4294967295 and fails, while 0 and 1000 pass.
    if (static_cast<uint32_t>(padding) > 1000u) throw py::value_error("padding value must be between 0 and 1000.");

    algorithm.p_markerConfig = configuration;
    algorithm.p_padding = padding;
    algorithm.p_dpi = dpi;
    // Only written when given, which happens for circle boards and the string form.
    if (circleDiameter) algorithm.p_circleDiameter = *circleDiameter;
    // Refused before anything runs, as io.save refuses it: the name would end at the NUL.
    DataIO::refuseEmbeddedNul(outputSvgPath);
    algorithm.p_outputSvgPath = outputSvgPath;
    // The generated image set is taken from the outputs, so the caller owns it.
    return runAlgorithmExtractFirst<SharedImageSet>(algorithm);
}

template <class Description>
void defineGenerateMarkers(py::module_& module, bool withDocstring, bool withCircleDiameter) {
    std::string doc;
    // The template is chosen at run time, so fmt::runtime is required; its three placeholders
    // receive the SVG phrase for the heading, the note after the DPI line and the output_svg_path
    // entry.
    if (withDocstring)
        doc = fmt::format(fmt::runtime(withCircleDiameter ? kGenerateMarkersWithDiameterDoc : kGenerateMarkersDoc),
                          " and SVGs", " Not taken into consideration when generating an SVG file.",
                          "output_svg_path: if specified, save the generated marker/board as an SVG.");
    // Defaults come from a default-constructed algorithm; turning them into py::int_ and
    // py::float_ up front fixes the Python types the signature shows for padding and dpi.
    const MarkerGenerationAlgorithm defaults;
    // Also runs when doc is empty, in which case an empty docstring is registered.
    doc = PyBridgeTools::dedent(doc, true);
    const py::int_ padding(defaults.p_padding.value());
    const py::float_ dpi(defaults.p_dpi.value());

    if (withCircleDiameter) {
        const py::float_ circleDiameter(defaults.p_circleDiameter.value());
        // This overload takes circle_diameter as a plain double with the algorithm's default, so
        // every call through it sets the diameter explicitly.
        module.def(
            "generate_markers",
            [](const Description& config, int padding, double dpi, double circleDiameter,
               const std::string& outputSvgPath) {
                return generateMarkers(config, padding, dpi, circleDiameter, outputSvgPath);
            },
            py::arg("config"), py::arg("padding") = padding, py::arg("dpi") = dpi,
            py::arg("circle_diameter") = circleDiameter, py::arg("output_svg_path") = std::string(), doc.c_str());
    } else {
        // No circle_diameter keyword here, so generateMarkers receives nullopt and the algorithm
        // keeps its own diameter.
        module.def(
            "generate_markers",
            [](const Description& config, int padding, double dpi, const std::string& outputSvgPath) {
                return generateMarkers(config, padding, dpi, std::nullopt, outputSvgPath);
            },
            py::arg("config"), py::arg("padding") = padding, py::arg("dpi") = dpi,
            py::arg("output_svg_path") = std::string(), doc.c_str());
    }
}

}  // namespace

void bindGenerateMarkers(py::module_& module, const DummyInputs&) {
    defineGenerateMarkers<MC::ChessboardInfo>(module, false, false);
    defineGenerateMarkers<std::vector<MC::ArucoMarkerInfo>>(module, false, false);
    defineGenerateMarkers<MC::CharucoBoardInfo>(module, false, false);
    defineGenerateMarkers<MC::ArucoBoardInfo>(module, false, false);
    defineGenerateMarkers<std::vector<MC::AprilTagInfo>>(module, false, false);
    defineGenerateMarkers<MC::AprilTagBoardInfo>(module, false, false);
    // Two overloads carry docstrings, this one without circle_diameter and the string one with it,
    // so the help text shows both parameter lists.
    defineGenerateMarkers<std::vector<MC::STagInfo>>(module, true, false);
    defineGenerateMarkers<MC::CircleBoardInfo>(module, false, true);
    defineGenerateMarkers<std::string>(module, true, true);
}

}  // namespace Tervalon::VisionPython
