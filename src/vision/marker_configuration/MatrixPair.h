#pragma once

#include "base/RowMajor.h"

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>

namespace Tervalon::VisionPython {

/// A matrix returned to Python as a new C-ordered array that owns a copy and refuses writes,
/// so an in-place change cannot silently miss the object it was read from. Signatures show the
/// matrix type as for a plain Eigen return value.
template <class Matrix>
struct ReadOnlyCopy {
    Matrix value;
};

/// Whether `number` is a whole number that Scalar holds exactly. NumPy's conversion to an
/// integer type wraps values that do not fit (2**32 + 9 becomes 9) and truncates fractions:
/// the integer arguments check their values with this before they convert.
template <class Scalar>
bool isExactInteger(double number) {
    return std::isfinite(number) && number == std::floor(number) &&
           number >= double(std::numeric_limits<Scalar>::min()) && number <= double(std::numeric_limits<Scalar>::max());
}

/// A fixed-size vector taken from Python in any orientation: shape (n,), (n, 1) or (1, n),
/// cast to the element type. Signatures show the vector type as for a plain Eigen argument.
template <class Vector>
struct AnyOrientation {
    Vector value;
};

}  // namespace Tervalon::VisionPython

namespace pybind11::detail {

template <class Vector>
struct type_caster<Tervalon::VisionPython::AnyOrientation<Vector>> {
    PYBIND11_TYPE_CASTER(Tervalon::VisionPython::AnyOrientation<Vector>, make_caster<Vector>::name);

    bool load(handle src, bool convert) {
        // An array of another number of values is refused before anything converts it: a
        // broadcast or memory-mapped array can announce far more values than it occupies,
        // and a converted copy of them all would take that much memory.
        if (isinstance<array>(src) && reinterpret_borrow<array>(src).size() != Vector::SizeAtCompileTime)
            return false;
        if constexpr (std::is_integral_v<typename Vector::Scalar>)
            if (convert) refuseInexactIntegers(src);
        make_caster<Vector> plain;
        if (plain.load(src, convert)) {
            value.value = static_cast<Vector&>(plain);
            return true;
        }
        if (!convert) return false;
        using Scalar = typename Vector::Scalar;
        auto row = array_t<Scalar, array::forcecast | array::c_style>::ensure(src);
        if (!row || row.ndim() != 2 || row.shape(0) != 1 || row.shape(1) != Vector::SizeAtCompileTime) {
            PyErr_Clear();
            return false;
        }
        for (Eigen::Index i = 0; i < Vector::SizeAtCompileTime; ++i) value.value[i] = row.data()[i];
        return true;
    }

    // A value the conversion would change is refused instead (see isExactInteger).
    static void refuseInexactIntegers(handle src) {
        using Scalar = typename Vector::Scalar;
        // NumPy turns None into NaN on the way to double: what is not a number at all is
        // left to the plain conversion, which refuses it with the type it expects.
        if (src.is_none()) return;
        if (auto given = array::ensure(src); given && given.dtype().kind() == 'O') {
            for (handle item : given.attr("flat"))
                if (!PyNumber_Check(item.ptr())) return;
        } else {
            PyErr_Clear();
        }
        auto numbers = array_t<double, array::forcecast | array::c_style>::ensure(src);
        if (!numbers) {
            PyErr_Clear();
            return;  // not numbers at all: the plain conversion reports it
        }
        for (ssize_t i = 0; i < numbers.size(); ++i) {
            const double number = numbers.data()[i];
            if (Tervalon::VisionPython::isExactInteger<Scalar>(number)) continue;
            char text[32];
            std::snprintf(text, sizeof text, "%.17g", number);
            throw value_error(std::string("expected whole numbers from ") +
                              std::to_string(std::numeric_limits<Scalar>::min()) + " to " +
                              std::to_string(std::numeric_limits<Scalar>::max()) + ", got " + text);
        }
    }

    static handle cast(const Tervalon::VisionPython::AnyOrientation<Vector>& src, return_value_policy policy,
                       handle parent) {
        return make_caster<Vector>::cast(src.value, policy, parent);
    }
};

template <class Matrix>
struct type_caster<Tervalon::VisionPython::ReadOnlyCopy<Matrix>> {
    PYBIND11_TYPE_CASTER(Tervalon::VisionPython::ReadOnlyCopy<Matrix>, make_caster<Matrix>::name);

    bool load(handle, bool) { return false; }

    static handle cast(const Tervalon::VisionPython::ReadOnlyCopy<Matrix>& src, return_value_policy, handle) {
        using RowMajor = Tervalon::BaseBindings::RowMajorOf<Matrix>;
        handle array = make_caster<RowMajor>::cast(RowMajor(src.value), return_value_policy::copy, handle());
        if (array) array_proxy(array.ptr())->flags &= ~npy_api::NPY_ARRAY_WRITEABLE_;
        return array;
    }
};

}  // namespace pybind11::detail
