#pragma once

#include "platform/data/Data.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tervalon {

/// A sequence of timed poses of a tracked object (tracker_from_object, 4x4 rigid), in
/// recording order. Timestamps are in seconds.
class TrackingSequence : public Data {
public:
    explicit TrackingSequence(std::string name = "");
    /// A sequence of the given poses, taken over without a copy; std::invalid_argument unless
    /// there is one timestamp per pose.
    TrackingSequence(std::vector<Eigen::Matrix4d> matrices, std::vector<double> timestamps, std::string name = "");
    TrackingSequence(const TrackingSequence& other);
    TrackingSequence& operator=(const TrackingSequence& other);
    ~TrackingSequence() override;

    Kind kind() const override { return TRACKINGSTREAM; }
    std::unique_ptr<Data> cloneData() const override;

    void add(const Eigen::Matrix4d& pose, double timestamp = 0.0);
    int size() const { return static_cast<int>(m_matrices.size()); }
    bool empty() const { return m_matrices.empty(); }

    /// Element access; std::out_of_range for an index outside 0 to size()-1.
    const Eigen::Matrix4d& matrix(int index) const;
    double timestamp(int index) const;
    void setMatrix(int index, const Eigen::Matrix4d& pose);
    void setTimestamp(int index, double timestamp);
    void remove(int index);
    void clear();

    const std::vector<Eigen::Matrix4d>& matrices() const { return m_matrices; }
    const std::vector<double>& timestamps() const { return m_timestamps; }

private:
    void checkIndex(int index) const;

    std::vector<Eigen::Matrix4d> m_matrices;
    std::vector<double> m_timestamps;
};

}  // namespace Tervalon
