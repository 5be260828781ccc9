#pragma once

#include <mutex>

/// The locks of ours that outlive a call, outside the pools and the large buffers (which hold
/// their own across a fork), kept in one table so that a fork takes every one of them in one
/// fixed order: a child forked while another thread holds one (a loading thread beside a
/// `multiprocessing` pool with "fork") would otherwise wait for it for good, as the thread
/// that held it does not exist in the child.
namespace Tervalon::ProcessLocks {

/// The locks, in the order a fork takes them. A lock comes before every lock that may be
/// taken while it is held, by its holder or by a thread its holder waits for: otherwise the
/// fork, holding the later one, would wait for a holder that waits for it. They all come
/// before the pools' and the large buffers' locks, which any of them may lead to, and none
/// is held by a thread that waits for the interpreter's lock (which a Python thread holds
/// while it forks).
enum Lock {
    /// The depth models read so far, and the first load of each estimator's model (which
    /// logs its failure and keeps the first network's memory).
    DepthModels,
    /// The networks of those models that no call is using.
    DepthIdleNetworks,
    /// The undistortion maps kept for the calls that follow.
    UndistortionMaps,
    /// The optical-flow methods added by name.
    OpticalFlowMethods,
    /// The inference engines registered by name.
    MlEngines,
    /// The log levels of the libraries that QuietLogging holds quiet.
    LibraryLogLevels,
    /// The log's sinks: a sink runs under it (and may capture into the test facility's state).
    LogSinks,
    /// The test facility's scripted runs, records and captured log.
    TestingState,
    kLockCount
};

std::mutex& get(Lock lock);

/// Parallel's fork handlers: before the fork every lock is taken, in order; after it the
/// parent and the child release them.
void holdForFork();
void releaseAfterFork();

}  // namespace Tervalon::ProcessLocks
