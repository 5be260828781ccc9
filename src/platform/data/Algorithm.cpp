#include "platform/data/Algorithm.h"

#include "platform/core/Interruption.h"
#include "platform/core/Log.h"
#include "platform/testing/Testing.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace Tervalon {

std::string demangledTypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

Progress::~Progress() = default;

Algorithm::~Algorithm() = default;

void Algorithm::compute() {
    m_output.clear();
    if (Testing::interceptRun(*this)) return;

    int status = Error;
    try {
        status = run();
    } catch (const Interrupted&) {
        // Not a failure of the run: the caller asked to stop and hears of it as it asked.
        m_output.clear();
        m_status = Aborted;
        throw;
    } catch (const std::exception& e) {
        Log::log(Log::Error, logCategory(), className() + " failed: " + e.what());
        status = Error;
    } catch (...) {
        Log::log(Log::Error, logCategory(), className() + " failed with an unknown exception");
        status = Error;
    }
    if (status < 0) {
        // Callers treat -1 as success; a failing run must never be mistaken for one.
        Log::log(Log::Error, logCategory(),
                 className() + " ended with the invalid status " + std::to_string(status));
        status = Error;
    }
    if (status != Success) m_output.clear();
    m_status = status;
    Testing::recordRealRunStatus(*this, status);
}

OwningDataList Algorithm::takeOutput() { return std::move(m_output); }

void Algorithm::setProgress(Progress* progress) { m_progress = progress; }

int Algorithm::status() const { return m_status; }

bool Algorithm::survivesDataDeletion(const Data*) const { return false; }

std::string Algorithm::className() const { return demangledTypeName(typeid(*this)); }

std::string Algorithm::logCategory() const { return "Algorithm"; }

}  // namespace Tervalon
