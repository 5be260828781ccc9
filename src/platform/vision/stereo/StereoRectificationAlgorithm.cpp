/*
 * Checks and builds rectification runs from either two image sets or one stereo set. On a run it
 * validates the parameters and the pair, derives both cameras, computes the rectifying maps once
 * and remaps every image of each side. configure and configuration share one parameter list, so
 * both use the same keys. Two inputs give two image sets as output; a stereo input gives one
 * stereo set rebuilt from the rectified halves.
 */
#include "platform/vision/stereo/StereoRectificationAlgorithm.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/stereo/StereoGeometry.h"
#include "platform/vision/stereo/StereoInputs.h"

#include <fmt/format.h>

namespace Tervalon {

namespace {
const char* kCategory = "StereoRectification";
}

StereoRectificationAlgorithm::StereoRectificationAlgorithm(SharedImageSet* left, SharedImageSet* right)
    : Algorithm(2), m_left(left), m_right(right) {}

StereoRectificationAlgorithm::StereoRectificationAlgorithm(StereoSharedImageSet* stereo)
    : Algorithm(1), m_stereo(stereo) {}

StereoRectificationAlgorithm::~StereoRectificationAlgorithm() = default;

// Inputs are told apart by their count: two image sets, or one stereo set. Any other count is
// refused, and the reason gives the count.
bool StereoRectificationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.size() == 2) {
        auto* left = dynamic_cast<SharedImageSet*>(data.get(0));
        auto* right = dynamic_cast<SharedImageSet*>(data.get(1));
        // Each side is checked in turn, and the first problem, naming its side, refuses the data
        // before the lengths are compared.
        for (const auto& [images, side] : {std::pair{left, "left"}, std::pair{right, "right"}})
            if (std::string problem = StereoGeometry::checkImageSet(images, side, nullptr); !problem.empty())
                return refuse(problem);
        // Pairs are formed by index, so, for example, 10 left and 9 right images are refused
        // rather than one image being left unpaired.
        if (left->size() != right->size())
            return refuse(fmt::format("the left image set holds {} images, the right one {}", left->size(),
                                      right->size()));
        // A null algorithm pointer only tests compatibility and creates nothing.
        if (algorithm) *algorithm = new StereoRectificationAlgorithm(left, right);
        return true;
    }
    if (data.size() == 1) {
        auto* stereo = StereoInputs::usableStereoSet(data.get(0));
        if (!stereo) return false;
        if (algorithm) *algorithm = new StereoRectificationAlgorithm(stereo);
        return true;
    }
    return refuse(fmt::format("a stereo image set or a left and a right image set are needed, got {} inputs",
                              data.size()));
}

namespace {

// One generic visitor lists the keys for both reading and writing; `auto& self` binds to the const
// object in configuration() and to the mutable one in configure().
constexpr auto kRectificationParameters = [](auto& self, auto&& visit) {
    visit("alpha", self.alpha);
    visit("zeroDisparityDepth", self.zeroDisparityDepth);
};

}  // namespace

void StereoRectificationAlgorithm::configure(const Properties* properties) {
    readParameters(properties, *this, kRectificationParameters);
}

void StereoRectificationAlgorithm::configuration(Properties* properties) const {
    writeParameters(properties, *this, kRectificationParameters);
}

std::string StereoRectificationAlgorithm::logCategory() const { return kCategory; }

int StereoRectificationAlgorithm::run() {
    // The parameters are checked before any input is touched, so a bad alpha fails the run without
    // reading any calibration.
    if (std::string problem = StereoGeometry::checkRectificationParameters(alpha, zeroDisparityDepth); !problem.empty())
        return fail(InvalidInput, problem);
    StereoGeometry::PairInputs inputs = StereoInputs::pairOf(m_stereo, m_left, m_right);
    if (std::string problem = StereoGeometry::checkPair(inputs); !problem.empty()) return fail(InvalidInput, problem);

    std::string reason;
    // Without a stereo registration the null pointer makes camerasOf work from the two sets' own
    // data. A camera that cannot be derived is reported as incomplete input, not as an error.
    const auto cameras = StereoGeometry::camerasOf(*inputs.left, *inputs.right, inputs.size,
                                                   inputs.rightFromLeft ? &*inputs.rightFromLeft : nullptr, &reason);
    if (!cameras) return fail(IncompleteInput, reason);
    const auto rectification = StereoGeometry::rectify(*cameras, alpha, zeroDisparityDepth, &reason);
    if (!rectification) return fail(Error, reason);
    const StereoGeometry::StereoCameras rectified = rectification->rectifiedCameras(*cameras);

    // The maps from the single rectify call are reused for every image of a side, and each
    // remapped set gets its rectified camera and world placement.
    auto left = StereoGeometry::remapSet(*inputs.left, rectification->leftMapX, rectification->leftMapY, rectified.left,
                                         inputs.size, rectified.worldFromLeft, "Left rectified");
    auto right = StereoGeometry::remapSet(*inputs.right, rectification->rightMapX, rectification->rightMapY,
                                          rectified.right, inputs.size, rectified.worldFromRight(), "Right rectified");
    if (m_stereo) {
        // The rectified right-from-left transform goes into the new stereo set, and the input
        // stereo set is passed along with it.
        m_output.add(StereoInputs::makeStereoSet(std::move(left), std::move(right), rectified.rightFromLeft.matrix(),
                                                 *m_stereo));
    } else {
        m_output.add(std::move(left));
        m_output.add(std::move(right));
    }
    return Success;
}

}  // namespace Tervalon
