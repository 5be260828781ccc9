#pragma once

#include "platform/bindings/Errors.h"
#include "platform/data/Algorithm.h"
#include "platform/data/DataList.h"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Tervalon::VisionPython {

/// Why the algorithm's last run failed: the reasons a platform algorithm recorded; nothing
/// for other types.
template <class AlgorithmT>
std::vector<std::string> failureNotes(const AlgorithmT& algorithm) {
    if constexpr (std::is_base_of_v<Algorithm, AlgorithmT>)
        return algorithm.failureReasons();
    else
        return {};
}

/// Raises AlgorithmExecutionError "Algorithm returned with error status: <status>", carrying
/// the reasons of the failed run as notes.
template <class AlgorithmT>
[[noreturn]] void throwRunFailure(const AlgorithmT& algorithm, int status) {
    throw PyBridgeTools::AlgorithmExecutionError("Algorithm returned with error status: " + std::to_string(status),
                                                 failureNotes(algorithm));
}

/// How a run calls compute(): here directly, with the interpreter lock held throughout;
/// ReleasedRun.h has the way that lets other Python threads go on meanwhile.
struct ComputeHoldingLock {
    template <class AlgorithmT>
    void operator()(AlgorithmT& algorithm) const {
        algorithm.compute();
    }
};

/// Runs the algorithm and checks its status: 0 and -1 pass, anything else raises
/// AlgorithmExecutionError. The status is read anew for each test and for the message,
/// so an algorithm whose status changes while it is asked is reported as it is then.
template <class AlgorithmT, class Compute = ComputeHoldingLock>
void runAlgorithm(AlgorithmT& algorithm, Compute compute = {}) {
    compute(algorithm);
    if (algorithm.status() == 0) return;
    if (algorithm.status() == -1) return;
    throwRunFailure(algorithm, algorithm.status());
}

/// Runs and checks the algorithm, then takes its first output of type T (or derived from
/// T); every other output is deleted. Raises when there is none.
template <class T, class AlgorithmT, class Compute = ComputeHoldingLock>
std::unique_ptr<T> runAlgorithmExtractFirst(AlgorithmT& algorithm, Compute compute = {}) {
    runAlgorithm(algorithm, compute);
    std::unique_ptr<T> output;
    {
        OwningDataList outputs = algorithm.takeOutput();
        output = outputs.template extractFirst<T>(Data::UNKNOWN);
    }
    if (!output) throw PyBridgeTools::AlgorithmExecutionError("Algorithm output could not be extracted");
    return output;
}

/// Runs and checks the algorithm, then appends all its outputs of type T to `out`; every
/// other output is deleted. Raises when `out` is empty afterwards.
template <class T, class AlgorithmT, class Compute = ComputeHoldingLock>
void runAlgorithmExtractAll(AlgorithmT& algorithm, std::vector<std::unique_ptr<T>>& out, Compute compute = {}) {
    runAlgorithm(algorithm, compute);
    {
        OwningDataList outputs = algorithm.takeOutput();
        for (auto& output : outputs.template extractAll<T>(Data::UNKNOWN))
            if (output) out.push_back(std::move(output));
    }
    if (out.empty()) throw PyBridgeTools::AlgorithmExecutionError("Algorithm output could not be extracted");
}

}  // namespace Tervalon::VisionPython
