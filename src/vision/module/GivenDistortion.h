#pragma once

// A distortion taken from Python for a camera of either lens model. A pinhole camera has
// OpenCV's five coefficients k1, k2, p1, p2, k3; a fisheye camera has cv::fisheye's four, k1 to
// k4, which the library holds in the first four of five slots with a 0 in the fifth (as its
// calibrations return them). Which shapes are right depends on the lens model, which the
// conversion does not know: it keeps what it was given, and distortionSlots checks it.
// Signatures show the type as for a plain five-vector argument.

#include "vision/module/ShapedArgument.h"

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include <Eigen/Core>

#include <string>

namespace Tervalon::VisionPython {

struct GivenDistortion {
    /// Five values, four, or none where the array of numbers given had another shape.
    Eigen::VectorXd values;
    /// The shape given, as Python writes it, where the values are not five.
    std::string shape;
};

/// `given` in the five slots of a camera of the lens model: five values for either, four for
/// a fisheye camera. Otherwise ValueError naming `Name::text` and what the lens model needs
/// (`Name::holds` for a pinhole camera, `Name::fisheyeHolds` for a fisheye one), and for four
/// values given to a pinhole camera where a fisheye camera's are taken (`Name::fisheyeHint`).
template <class Name>
Eigen::Matrix<double, 5, 1> distortionSlots(const GivenDistortion& given, bool fisheye) {
    Eigen::Matrix<double, 5, 1> slots = Eigen::Matrix<double, 5, 1>::Zero();
    if (given.values.size() == 5 || (fisheye && given.values.size() == 4)) {
        slots.head(given.values.size()) = given.values;
        return slots;
    }
    if (fisheye)
        throw pybind11::value_error(fmt::format("{} must hold {} as shape {}, not shape {}", Name::text,
                                                Name::fisheyeHolds, acceptedShapes<Eigen::Vector4d>(), given.shape));
    throw pybind11::value_error(fmt::format("{} must hold {} as shape {}, not shape {}{}", Name::text, Name::holds,
                                            acceptedShapes<Eigen::Matrix<double, 5, 1>>(), given.shape,
                                            given.values.size() == 4 ? std::string("; ") + Name::fisheyeHint : ""));
}

}  // namespace Tervalon::VisionPython

namespace pybind11::detail {

template <>
struct type_caster<Tervalon::VisionPython::GivenDistortion> {
    using Vector5d = Eigen::Matrix<double, 5, 1>;
    PYBIND11_TYPE_CASTER(Tervalon::VisionPython::GivenDistortion, make_caster<Vector5d>::name);

    // What is no array of numbers at all is left to the plain conversion's TypeError.
    bool load(handle source, bool convert) {
        using Tervalon::VisionPython::AnyOrientation;
        make_caster<AnyOrientation<Vector5d>> five;
        if (five.load(source, convert)) {
            value.values = static_cast<AnyOrientation<Vector5d>&>(five).value;
            value.shape.clear();
            return true;
        }
        if (!convert || source.is_none()) return false;
        value.shape = Tervalon::VisionPython::numericShape(source);
        if (value.shape.empty()) return false;
        make_caster<AnyOrientation<Eigen::Vector4d>> four;
        if (four.load(source, convert))
            value.values = static_cast<AnyOrientation<Eigen::Vector4d>&>(four).value;
        else
            value.values.resize(0);
        return true;
    }

    static handle cast(const Tervalon::VisionPython::GivenDistortion&, return_value_policy, handle) = delete;
};

}  // namespace pybind11::detail
