/*
 * Checks that a data list holds two image sets of equal, non-zero length and builds the algorithm
 * around them. Run then checks the pointers and lengths again and builds a StereoSharedImageSet
 * from what shareImages makes of each set. It copies a stereo calibration onto that set and adds
 * it to the output.
 */
#include "platform/vision/stereo/CreateStereoSharedImageSetAlgorithm.h"

#include "platform/core/Log.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/stereo/StereoCalibrationDataComponent.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"

#include <fmt/format.h>

namespace Tervalon {

CreateStereoSharedImageSetAlgorithm::CreateStereoSharedImageSetAlgorithm(SharedImageSet* left, SharedImageSet* right)
    : Algorithm(2), m_left(left), m_right(right) {}

CreateStereoSharedImageSetAlgorithm::~CreateStereoSharedImageSetAlgorithm() = default;

bool CreateStereoSharedImageSetAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.size() != 2) return refuse(fmt::format("a left and a right image set are needed, got {} inputs",
                                                    data.size()));
    auto* left = dynamic_cast<SharedImageSet*>(data.get(0));
    auto* right = dynamic_cast<SharedImageSet*>(data.get(1));
    // When both casts fail, the message names the left input.
    if (!left || !right) return refuse(fmt::format("the {} input is not an image set", left ? "right" : "left"));
    // Only the left set is tested: with equal lengths, checked next, the right one is non-empty
    // too.
    if (left->empty()) return refuse("the left image set is empty");
    if (left->size() != right->size())
        return refuse(fmt::format("the image sets differ in length: {} left and {} right images", left->size(),
                                  right->size()));
    // A null `algorithm` asks only whether the inputs fit, and nothing is allocated.
    if (algorithm) *algorithm = new CreateStereoSharedImageSetAlgorithm(left, right);
    return true;
}

int CreateStereoSharedImageSetAlgorithm::run() {
    if (!m_left || !m_right) {
        return fail(IncompleteInput, "both a left and a right image set are needed");
    }
    // Equal lengths are required again here; empty sets of equal length are not refused at this
    // point.
    if (m_left->size() != m_right->size()) {
        return fail(InvalidInput, fmt::format("the image sets differ in length: {} left and {} right images",
                                              m_left->size(), m_right->size()));
    }
    auto stereo = std::make_unique<StereoSharedImageSet>(shareImages(*m_left), shareImages(*m_right));
    const StereoCalibrationDataComponent* calibration =
        m_left->components().findComponent<StereoCalibrationDataComponent>();
    // The left set's calibration wins when both carry one.
    if (!calibration) calibration = m_right->components().findComponent<StereoCalibrationDataComponent>();
    if (calibration) stereo->components().addComponent(calibration->clone());
    m_output.add(std::move(stereo));
    return Success;
}

}  // namespace Tervalon
