/*
 * Turns every way a run can end into a status and a list of reasons: compute() wraps the
 * subclass's run() with a thread-local depth count, an error capture that fills m_failureReasons,
 * and exception handling, while fail() logs and records reasons. refuse() and oneImageSet() serve
 * the static compatibility checks, which report why they declined through a per-thread string.
 */
#include "platform/data/Algorithm.h"

#include "platform/core/Interruption.h"
#include "platform/core/LargeBuffers.h"
#include "platform/core/Log.h"
#include "platform/data/LibraryFailure.h"
#include "platform/data/SharedImageSet.h"
#include "platform/testing/Testing.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <memory>

namespace Tervalon {

std::string demangledTypeName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, which std::free releases; on any failure status is
    // non-zero and the mangled name is used instead.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

Progress::~Progress() = default;

Algorithm::~Algorithm() = default;

namespace {

// Thread-local, so checks asked on different threads do not overwrite each other's reasons.
thread_local std::string t_lastRefusal;
/// How many runs the calling thread is inside (a run may run other algorithms).
thread_local int t_runDepth = 0;

}  // namespace

void Algorithm::compute() {
    m_output.clear();
    m_failureReasons.clear();
    // When the testing hook takes the run, nothing else happens and the status of the previous run
    // is left as it was.
    if (Testing::interceptRun(*this)) return;

    int status = Error;
    // Once the outermost runs pause, the free memory their work left in malloc's arenas goes
    // back, as the program that called them would not expect an idle library to keep it.
    struct Outermost {
        Outermost() {
            if (t_runDepth++ == 0) LargeBuffers::runStarted();
        }
        // The destructor also runs when Interrupted is rethrown, so the depth always returns to
        // its value before the call.
        ~Outermost() {
            if (--t_runDepth == 0) LargeBuffers::runEnded();
        }
    } outermost;
    {
        Log::ErrorCapture capture(m_failureReasons);
        m_errorCapture = &capture;
        try {
            status = run();
        } catch (const Interrupted&) {
            // Not a failure of the run: the caller asked to stop and hears of it as it asked.
            m_errorCapture = nullptr;
            m_output.clear();
            m_status = Aborted;
            throw;
        } catch (const std::exception& e) {
            // The capture is still set here, so fail() logs through it.
            status = fail(Error, libraryFailure(e));
        } catch (...) {
            status = fail(Error, "an unknown exception ended the run");
        }
        m_errorCapture = nullptr;
    }
    if (status < 0) {
        // Callers treat -1 as success; a failing run must never be mistaken for one.
        status = fail(Error, "the run ended with the invalid status " + std::to_string(status));
    }
    // A successful run keeps no reasons, not even errors captured while it ran; a failed one keeps
    // no outputs.
    if (status != Success) m_output.clear();
    else m_failureReasons.clear();
    m_status = status;
    Testing::recordRealRunStatus(*this, status);
}

OwningDataList Algorithm::takeOutput() { return std::move(m_output); }

void Algorithm::setProgress(Progress* progress) { m_progress = progress; }

int Algorithm::status() const { return m_status; }

bool Algorithm::survivesDataDeletion(const Data*) const { return false; }

std::string Algorithm::className() const { return demangledTypeName(typeid(*this)); }

std::string Algorithm::logCategory() const { return ""; }

std::string Algorithm::runName() const {
    std::string name = className();
    // Example: "Tervalon::CameraCalibrationAlgorithm" loses its namespace here and its suffix
    // below, leaving "CameraCalibration", which the loop turns into "Camera calibration".
    if (const size_t colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    const std::string suffix = "Algorithm";
    // The strict > keeps a class named just "Algorithm" from becoming empty.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.erase(name.size() - suffix.size());
    std::string words;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (i > 0 && std::isupper(c)) {
            words += ' ';
            words += static_cast<char>(std::tolower(c));
        } else {
            words += static_cast<char>(c);
        }
    }
    return words;
}

int Algorithm::fail(int status, const std::string& reason) {
    const std::string line = runName() + " failed: " + reason;
    // While run() runs, the line goes through the capture's logUncaptured instead of Log::log; in
    // either case the reason is recorded once, below.
    if (m_errorCapture)
        m_errorCapture->logUncaptured(logCategory(), line);
    else
        Log::log(Log::Error, logCategory(), line);
    m_failureReasons.push_back(reason);
    return status;
}

bool Algorithm::refuse(const std::string& reason) {
    t_lastRefusal = reason;
    return false;
}

const std::string& Algorithm::lastRefusal() { return t_lastRefusal; }

SharedImageSet* Algorithm::oneImageSet(const DataList& data, std::string (*imageRefusal)(const SharedImage*)) {
    if (data.size() != 1) {
        refuse(fmt::format("one image set is needed, got {} inputs", data.size()));
        return nullptr;
    }
    auto* images = dynamic_cast<SharedImageSet*>(data.get(0));
    if (!images) {
        refuse("the input is not an image set");
        return nullptr;
    }
    if (images->empty()) {
        refuse("the image set is empty");
        return nullptr;
    }
    // The loop stops at the first image whose refusal text is non-empty; without imageRefusal no
    // image is looked at.
    for (int i = 0; imageRefusal && i < images->size(); ++i)
        if (std::string reason = imageRefusal(images->get(i)); !reason.empty()) {
            refuse(fmt::format("image {}: {}", i, reason));
            return nullptr;
        }
    return images;
}

void Algorithm::clearRefusal() { t_lastRefusal.clear(); }

}  // namespace Tervalon
