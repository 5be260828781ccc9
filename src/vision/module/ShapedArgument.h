#pragma once

// A fixed-size matrix or vector taken from Python whose wrong shape is named.
//
// The plain Eigen conversion refuses an array of another shape with a TypeError that dumps
// the whole signature, and it refused the (1, 5) distortion that cv2.calibrateCamera returns.
// This one takes what the plain conversion takes, a vector also as a (1, n) row, and answers
// an array of numbers of any other shape with a ValueError naming the argument, what it holds
// and the shape given. What is no array of numbers at all is left to the plain conversion.
// Signatures show the type as for a plain Eigen argument.

#include "vision/marker_configuration/MatrixPair.h"

#include <fmt/format.h>
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <Eigen/Core>

#include <string>

namespace Tervalon::VisionPython {

/// `Name::text` is the argument's name and `Name::holds` what it holds ("the five
/// coefficients k1, k2, p1, p2, k3") in error messages.
template <class Matrix, class Name>
struct ShapedArgument {
    Matrix value;
    operator const Matrix&() const { return value; }
};

/// "(5,), (1, 5) or (5, 1)" for a vector of 5, "(3, 3)" for a 3 x 3 matrix.
template <class Matrix>
std::string acceptedShapes() {
    constexpr int rows = Matrix::RowsAtCompileTime, columns = Matrix::ColsAtCompileTime;
    if constexpr (Matrix::IsVectorAtCompileTime) {
        constexpr int size = Matrix::SizeAtCompileTime;
        return fmt::format("({},), (1, {}) or ({}, 1)", size, size, size);
    } else {
        return fmt::format("({}, {})", rows, columns);
    }
}

/// The shape of `source` as Python writes it ("(5,)", "(2, 5)") when it is an array of numbers
/// or converts to one, else empty (with no Python error left set).
inline std::string numericShape(pybind11::handle source) {
    const pybind11::array given = pybind11::array::ensure(source);
    if (!given) {
        PyErr_Clear();
        return {};
    }
    const char kind = given.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return {};
    std::string shape = "(";
    for (ssize_t axis = 0; axis < given.ndim(); ++axis)
        shape += (axis ? ", " : "") + std::to_string(given.shape(axis));
    shape += given.ndim() == 1 ? ",)" : ")";
    return shape;
}

}  // namespace Tervalon::VisionPython

namespace pybind11::detail {

template <class Matrix, class Name>
struct type_caster<Tervalon::VisionPython::ShapedArgument<Matrix, Name>> {
    using Value = Tervalon::VisionPython::ShapedArgument<Matrix, Name>;
    PYBIND11_TYPE_CASTER(Value, make_caster<Matrix>::name);

    bool load(handle source, bool convert) {
        if constexpr (Matrix::IsVectorAtCompileTime) {
            make_caster<Tervalon::VisionPython::AnyOrientation<Matrix>> vector;
            if (vector.load(source, convert)) {
                value.value = static_cast<Tervalon::VisionPython::AnyOrientation<Matrix>&>(vector).value;
                return true;
            }
        } else {
            make_caster<Matrix> plain;
            if (plain.load(source, convert)) {
                value.value = static_cast<Matrix&>(plain);
                return true;
            }
        }
        if (!convert || source.is_none()) return false;
        const std::string shape = Tervalon::VisionPython::numericShape(source);
        if (shape.empty()) return false;
        throw value_error(fmt::format("{} must hold {} as shape {}, not shape {}", Name::text, Name::holds,
                                      Tervalon::VisionPython::acceptedShapes<Matrix>(), shape));
    }

    static handle cast(const Value& source, return_value_policy policy, handle parent) {
        return make_caster<Matrix>::cast(source.value, policy, parent);
    }
};

}  // namespace pybind11::detail
