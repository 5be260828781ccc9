#pragma once

// A fixed-size vector of 32-bit integers taken from Python (image sizes, crop widths).
//
// The plain Eigen conversion casts whatever NumPy holds: 640.7 became 640 and an int64
// 2**32 + 640 wrapped to 640, both taken without a word. This one accepts the same kinds and
// shapes and shows the same signature, but refuses a value that is not a whole number within
// the 32-bit range (the check the marker descriptions' integer vectors make, see MatrixPair.h),
// naming the argument.

#include "vision/marker_configuration/MatrixPair.h"

#include <fmt/format.h>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include <Eigen/Core>

namespace Tervalon::VisionPython {

/// `Name::text` is the argument's name in error messages.
template <int N, class Name>
struct WholeNumbers {
    using Vector = Eigen::Matrix<int, N, 1>;
    Vector value = Vector::Zero();
    operator const Vector&() const { return value; }
};

}  // namespace Tervalon::VisionPython

namespace pybind11::detail {

template <int N, class Name>
struct type_caster<Tervalon::VisionPython::WholeNumbers<N, Name>> {
    using Value = Tervalon::VisionPython::WholeNumbers<N, Name>;
    PYBIND11_TYPE_CASTER(Value, const_name("numpy.ndarray[numpy.int32[") + const_name<N>() + const_name(", 1]]"));

    bool load(handle source, bool convert) {
        // Read as doubles, which hold every int32 and show what an int64 or a fraction really is.
        type_caster<Eigen::Matrix<double, N, 1>> numbers;
        if (!numbers.load(source, convert)) return false;  // wrong kind or shape: TypeError, as before
        const Eigen::Matrix<double, N, 1>& read = numbers;
        for (int k = 0; k < N; ++k) {
            const double number = read[k];
            if (!Tervalon::VisionPython::isExactInteger<int>(number))
                throw value_error(fmt::format("{} must hold whole numbers within the 32-bit integer range, not {}",
                                              Name::text, number));
            value.value[k] = int(number);
        }
        return true;
    }

    static handle cast(const Value& source, return_value_policy policy, handle parent) {
        return type_caster<typename Value::Vector>::cast(source.value, policy, parent);
    }
};

}  // namespace pybind11::detail
