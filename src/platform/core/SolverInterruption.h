#pragma once

#include "platform/core/Interruption.h"

#include <ceres/iteration_callback.h>

namespace Tervalon {

/// Ends a Ceres solver's loop when the host asks to stop: no exception may cross the solver,
/// so the caller throws Interrupted once Solve() has returned and `interrupted` is set.
class SolverInterruption : public ceres::IterationCallback {
public:
    ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
        if (!Interruption::requested()) return ceres::SOLVER_CONTINUE;
        interrupted = true;
        return ceres::SOLVER_ABORT;
    }
    bool interrupted = false;
};

}  // namespace Tervalon
