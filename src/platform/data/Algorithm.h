#pragma once

#include "platform/core/Configurable.h"
#include "platform/data/DataList.h"

#include <string>
#include <typeinfo>
#include <vector>

namespace Tervalon {

class Algorithm;
class SharedImage;
class SharedImageSet;

namespace Testing {
bool interceptRun(Algorithm& algorithm);
}
namespace Log {
class ErrorCapture;
}

/// Receives the progress of long runs. Nothing reports progress yet.
class Progress {
public:
    virtual ~Progress();
};

/// Base of every algorithm: configured through Properties, run with compute(), outputs
/// taken with takeOutput(). The order of the virtual operations is part of the interface.
///
/// A concrete algorithm implements run(): it checks its parameters, does the work, puts its
/// outputs into m_output and returns Success, or ends with `return fail(status, reason)`,
/// which logs the reason and records it for the caller (failureReasons()). A statically
/// declared `createCompatible(const DataList&, Algorithm**)` tells whether it accepts given
/// inputs; where it answers false it does so with `return refuse(reason)`, so that the
/// caller can say why (lastRefusal()).
class Algorithm : public Configurable {
public:
    enum Status {
        Success = 0,
        Error = 1,
        InvalidInput = 2,
        IncompleteInput = 3,
        OutOfMemory = 4,
        Unconfigured = 5,
        Unsupported = 6,
        Aborted = 7
    };

    ~Algorithm() override;

    /// Runs the algorithm and stores its status. Outputs of an earlier run that were not
    /// taken are discarded first. Never throws for a failed run: an exception from run()
    /// becomes an Error status with the reason logged at level 4, and a run never ends with
    /// a negative status. A run that the host asked to stop (Interrupted) ends with status
    /// Aborted and no outputs, and the Interrupted exception passes on to the caller.
    virtual void compute();
    /// Hands over the outputs of the last run, in the order they were produced.
    virtual OwningDataList takeOutput();
    virtual void setProgress(Progress* progress);
    /// Status of the last run; Unconfigured before the first one.
    virtual int status() const;
    /// Whether the algorithm may still run after `data` (one of its inputs) was deleted.
    virtual bool survivesDataDeletion(const Data* data) const;

    /// Demangled class name of the concrete algorithm, for logs and records.
    std::string className() const;
    /// Number of inputs the algorithm was built on (0 unless the subclass sets it).
    int inputCount() const { return m_inputCount; }

    /// Why the last run failed, in the order the reasons were given: those given to fail(),
    /// an exception that ended the run, and the errors that code the run called logged on
    /// its thread (a method that logs and returns nothing). Empty after a successful run and
    /// before the first one.
    const std::vector<std::string>& failureReasons() const { return m_failureReasons; }

    /// Why the last createCompatible asked on this thread answered false; empty when it gave
    /// no reason. Callers clear it before they ask, so that an old refusal is never read.
    static const std::string& lastRefusal();
    static void clearRefusal();
    /// The one way createCompatible (and the checks it calls) refuses: records the reason as
    /// lastRefusal() of this thread and returns false.
    static bool refuse(const std::string& reason);
    /// The image set that is `data`'s only input and holds at least one image, or null
    /// after refuse() with the reason: the first check of every algorithm on one image set.
    /// With `imageRefusal` (why an image does not fit, empty when it does), every image is
    /// checked too and the first refused one is named: "image 2: <reason>".
    static SharedImageSet* oneImageSet(const DataList& data,
                                       std::string (*imageRefusal)(const SharedImage*) = nullptr);

protected:
    Algorithm() = default;
    explicit Algorithm(int inputCount) : m_inputCount(inputCount) {}
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;

    /// The work of the concrete algorithm; returns the status of the run.
    virtual int run() = 0;

    /// Category under which the base logs for this algorithm (none by default).
    virtual std::string logCategory() const;
    /// What the algorithm does, as the failure log names it ("Camera calibration"). By
    /// default the class name without namespace and "Algorithm", as words.
    virtual std::string runName() const;

    /// The one way a run fails: logs "<runName> failed: <reason>" at error level under
    /// logCategory(), records the reason for failureReasons() and returns `status`
    /// (a positive code). Call it on the thread that runs run().
    int fail(int status, const std::string& reason);

    OwningDataList m_output;
    Progress* m_progress = nullptr;
    int m_status = Unconfigured;
    int m_inputCount = 0;

private:
    std::vector<std::string> m_failureReasons;
    Log::ErrorCapture* m_errorCapture = nullptr;  // set while run() runs

    friend bool Testing::interceptRun(Algorithm& algorithm);
};

/// The demangled name of a type (e.g. "Tervalon::PointCloud").
std::string demangledTypeName(const std::type_info& type);

}  // namespace Tervalon
