#pragma once

#include "platform/core/LargeBuffers.h"

#include <fmt/format.h>
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Eigen/Core>

#include <new>
#include <vector>


namespace Tervalon::VisionPython {

/// The points of one entry of a list argument (one cloud's correspondences, one view's
/// image points). An (N, D) array of numbers is converted in one step, once its size was
/// found to fit into memory: a broadcast array can announce far more rows than it occupies,
/// and their conversion row by row took minutes and gigabytes, or ended in a bare
/// std::bad_alloc. Any other sequence of D-vectors converts as the binding layer converts it.
/// `Argument::text` names the argument in the error. Signatures show List[Point].
template <class Point, class Argument>
struct PointRows {
    std::vector<Point> points;
};

/// The points of every entry, as the platform takes them.
template <class Point, class Argument>
std::vector<std::vector<Point>> pointLists(std::vector<PointRows<Point, Argument>> entries) {
    std::vector<std::vector<Point>> lists;
    lists.reserve(entries.size());
    for (auto& entry : entries) lists.push_back(std::move(entry.points));
    return lists;
}

}  // namespace Tervalon::VisionPython

namespace pybind11::detail {

template <class Point, class Argument>
struct type_caster<Tervalon::VisionPython::PointRows<Point, Argument>> {
    using Points = std::vector<Point>;
    using Rows = Tervalon::VisionPython::PointRows<Point, Argument>;
    static constexpr ssize_t kSize = Point::SizeAtCompileTime;
    PYBIND11_TYPE_CASTER(Rows, make_caster<Points>::name);

    bool load(handle src, bool convert) {
        if (isinstance<array>(src)) {
            const auto given = reinterpret_borrow<array>(src);
            const char kind = given.dtype().kind();
            if (given.ndim() == 2 && given.shape(1) == kSize && (kind == 'f' || kind == 'i' || kind == 'u')) {
                if (!convert && !given.dtype().equal(dtype::of<double>())) return false;
                refuseBeyondMemory(given.shape(0));
                const auto rows = contiguousCopy(given);
                const double* row = rows.data();
                allocate(size_t(rows.shape(0)));
                for (Point& point : value.points) {
                    for (ssize_t k = 0; k < kSize; ++k) point[k] = row[k];
                    row += kSize;
                }
                return true;
            }
        }
        make_caster<Points> plain;
        if (!plain.load(src, convert)) return false;
        value.points = cast_op<Points&&>(std::move(plain));
        return true;
    }

    // Not ensure(), which drops NumPy's error: a copy that cannot be allocated raises NumPy's
    // MemoryError, prefixed with the argument.
    static array_t<double, array::forcecast | array::c_style> contiguousCopy(const array& given) {
        try {
            return array_t<double, array::forcecast | array::c_style>(given);
        } catch (error_already_set& error) {
            if (!error.matches(PyExc_MemoryError)) throw;
            const std::string text = fmt::format("{}: {}", Argument::text, str(error.value()).cast<std::string>());
            PyErr_SetString(PyExc_MemoryError, text.c_str());
            throw error_already_set();
        }
    }

    // Memory that runs out although the machine has enough (a process limit, other programs)
    // is reported as NumPy reports a copy it cannot allocate, not as a bare "std::bad_alloc".
    void allocate(size_t rows) {
        try {
            value.points.resize(rows);
        } catch (const std::bad_alloc&) {
            PyErr_SetString(PyExc_MemoryError,
                            fmt::format("{}: unable to allocate {:.3g} GB for a copy of {} rows", Argument::text,
                                        double(rows) * sizeof(Point) / 1e9, rows)
                                .c_str());
            throw error_already_set();
        }
    }

    static void refuseBeyondMemory(ssize_t rows) {
        // The points and a converted copy of the array.
        const double bytes = double(rows) * 2.0 * sizeof(Point);
        const double memory = Tervalon::LargeBuffers::physicalMemoryBytes();
        if (memory > 0 && bytes > memory)
            throw value_error(fmt::format("{}: {} points need {:.3g} GB, more than this machine's {:.3g} GB of memory",
                                          Argument::text, rows, bytes / 1e9, memory / 1e9));
    }
};

}  // namespace pybind11::detail
