#pragma once

#include "platform/core/Configurable.h"
#include "platform/core/ObservableParameter.h"
#include "platform/vision/features/Keypoint.h"

#include <memory>
#include <string>
#include <vector>

namespace Tervalon {

/// Thins out the keypoints of one image before they are matched.
class FeatureSampler : public Configurable {
public:
    ~FeatureSampler() override;
    /// The key under which the detection pipeline selects this sampler.
    virtual std::string name() const = 0;
    /// The kept keypoints, strongest first.
    virtual std::vector<Keypoint> sample(const std::vector<Keypoint>& keypoints) const = 0;
    /// Empty when the parameters can be used, else the reason why not.
    virtual std::string parameterError() const { return {}; }
    /// Whether sample() keeps every keypoint, so that a caller may keep its list instead of
    /// a copy.
    virtual bool keepsEverything() const { return false; }
};

/// Keeps every keypoint.
class IdentitySampler : public FeatureSampler {
public:
    std::string name() const override { return "Identity"; }
    std::vector<Keypoint> sample(const std::vector<Keypoint>& keypoints) const override { return keypoints; }
    bool keepsEverything() const override { return true; }
};

/// Non-maximum suppression by distance: keypoints are visited strongest first, and one is
/// kept only when no kept keypoint lies closer than `radius`. Kept keypoints are found on
/// a hash grid of radius-sized cells, so the work grows with the number of keypoints, not
/// its square. A radius of 0 or less keeps everything; an infinite one keeps the strongest.
class NMSSampler : public FeatureSampler {
public:
    NMSSampler();
    NMSSampler(NMSSampler&& other) noexcept;
    ~NMSSampler() override;

    std::string name() const override { return "NMS"; }
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    /// The sampler's parameters as (key, parameter) pairs, in the order configuration() writes
    /// them; the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);
    std::vector<Keypoint> sample(const std::vector<Keypoint>& keypoints) const override;
    std::string parameterError() const override;

    /// Smallest distance in pixels between two kept keypoints.
    ObservableParameter<double> p_radius{5.0};
};

template <class Self, class Visit>
void NMSSampler::visitParameters(Self& self, Visit&& visit) {
    visit("radius", self.p_radius);
}

/// The sampler of that name ("Identity", "NMS"), or null.
std::unique_ptr<FeatureSampler> createFeatureSampler(const std::string& name);

}  // namespace Tervalon
