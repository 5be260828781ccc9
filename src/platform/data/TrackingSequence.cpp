/*
 * Keeps timed poses as two parallel vectors, one matrix and one timestamp per entry, that every
 * constructor and mutator keeps equal in length. Indexed access and edits first pass through
 * checkIndex, which throws std::out_of_range. Each change, including copy assignment, emits
 * signalDataChanged after both vectors are updated.
 */
#include "platform/data/TrackingSequence.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Tervalon {

TrackingSequence::TrackingSequence(std::string name) : Data(std::move(name)) {}

TrackingSequence::TrackingSequence(std::vector<Eigen::Matrix4d> matrices, std::vector<double> timestamps,
                                   std::string name)
    : Data(std::move(name)), m_matrices(std::move(matrices)), m_timestamps(std::move(timestamps)) {
    // Checked after both vectors were moved in. For example, 3 poses with 2 timestamps throws
    // std::invalid_argument, and no sequence is made.
    if (m_matrices.size() != m_timestamps.size())
        throw std::invalid_argument(fmt::format("A tracking sequence needs one timestamp per pose: {} poses, {} timestamps",
                                                m_matrices.size(), m_timestamps.size()));
}

TrackingSequence::TrackingSequence(const TrackingSequence& other) = default;

TrackingSequence& TrackingSequence::operator=(const TrackingSequence& other) {
    // Self-assignment returns early and emits no change signal.
    if (this == &other) return *this;
    Data::operator=(other);
    m_matrices = other.m_matrices;
    m_timestamps = other.m_timestamps;
    // Emits even when the copied values equal the old ones.
    signalDataChanged.emitSignal();
    return *this;
}

TrackingSequence::~TrackingSequence() = default;

std::unique_ptr<Data> TrackingSequence::cloneData() const {
    return std::make_unique<TrackingSequence>(*this);
}

void TrackingSequence::checkIndex(int index) const {
    // A negative index fails here too, so the size_t casts below never wrap. For example, -1 or 3
    // on a sequence of size 3 throws.
    if (index < 0 || index >= size())
        throw std::out_of_range(
            fmt::format("Tracking sequence index {} out of range (size {})", index, size()));
}

void TrackingSequence::add(const Eigen::Matrix4d& pose, double timestamp) {
    m_matrices.push_back(pose);
    m_timestamps.push_back(timestamp);
    signalDataChanged.emitSignal();
}

const Eigen::Matrix4d& TrackingSequence::matrix(int index) const {
    checkIndex(index);
    return m_matrices[size_t(index)];
}

double TrackingSequence::timestamp(int index) const {
    checkIndex(index);
    return m_timestamps[size_t(index)];
}

void TrackingSequence::setMatrix(int index, const Eigen::Matrix4d& pose) {
    checkIndex(index);
    m_matrices[size_t(index)] = pose;
    signalDataChanged.emitSignal();
}

void TrackingSequence::setTimestamp(int index, double timestamp) {
    checkIndex(index);
    m_timestamps[size_t(index)] = timestamp;
    signalDataChanged.emitSignal();
}

void TrackingSequence::remove(int index) {
    checkIndex(index);
    // Both vectors are erased at the same index, so each pose keeps its timestamp.
    m_matrices.erase(m_matrices.begin() + index);
    m_timestamps.erase(m_timestamps.begin() + index);
    signalDataChanged.emitSignal();
}

void TrackingSequence::clear() {
    m_matrices.clear();
    m_timestamps.clear();
    signalDataChanged.emitSignal();
}

}  // namespace Tervalon
