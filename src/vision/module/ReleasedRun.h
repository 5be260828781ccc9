#pragma once

#include <pybind11/pybind11.h>

namespace Tervalon::VisionPython {

/// Calls compute() with the interpreter lock released, so that other Python threads (and
/// other calls of the same function) go on meanwhile; pass it to runAlgorithm. Only for a
/// run whose inputs no Python thread can change while it works (a copy made beforehand):
/// an algorithm reads its inputs without a lock, and compute() never calls into Python.
struct ComputeReleasingLock {
    template <class AlgorithmT>
    void operator()(AlgorithmT& algorithm) const {
        pybind11::gil_scoped_release released;
        algorithm.compute();
    }
};

}  // namespace Tervalon::VisionPython
