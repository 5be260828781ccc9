#pragma once

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace Tervalon::VisionPython {

/// A matrix returned to Python as a new array that owns a copy and refuses writes, so an
/// in-place change cannot silently miss the object it was read from. Signatures show the
/// matrix type as for a plain Eigen return value.
template <class Matrix>
struct ReadOnlyCopy {
    Matrix value;
};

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
        handle array = make_caster<Matrix>::cast(src.value, return_value_policy::copy, handle());
        if (array) array_proxy(array.ptr())->flags &= ~npy_api::NPY_ARRAY_WRITEABLE_;
        return array;
    }
};

}  // namespace pybind11::detail
