/*
 * Tests OpticalFlowAlgorithm through ConstantFlow, a method registered per test whose flow and
 * uncertainty are fixed, so every output pixel is predictable. The constantFlow helper sets the
 * method's dx and dy through the configuration round trip, runs the algorithm and sorts its output
 * sets into flows and uncertainties. The tests cover the factory's protection of built-in names,
 * which inputs are accepted, and one flow per consecutive image pair. They also cover NaN marking
 * of flow that leaves the image or falls outside the mask label, when the method settings block
 * appears, and how failed runs report their reason.
 */
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/ImageDescriptor.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/testing/TestFlowMethods.h"
#include "platform/testing/Testing.h"
#include "platform/vision/opticalflow/OpticalFlowAlgorithm.h"
#include "platform/vision/opticalflow/OpticalFlowFactory.h"

#include "support/CompatibilityCases.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>

using namespace Tervalon;
using Tervalon::Vision::OpticalFlowAlgorithm;

namespace {

/// The same flow everywhere, (dx, dy) from its configuration; an uncertainty of 0.5.
class ConstantFlow : public OpticalFlow {
public:
    std::string name() const override { return "TestConstantFlow"; }
    bool hasUncertainty() const override { return true; }
    // A null Properties leaves dx and dy as they are; readModelTypes and writeModelTypes carry the
    // ML model types sub-block through the round trip.
    void configure(const Properties* p) override {
        if (!p) return;
        p->param("dx", dx);
        p->param("dy", dy);
        readModelTypes(p);
    }
    void configuration(Properties* p) const override {
        p->setParam("dx", dx);
        p->setParam("dy", dy);
        writeModelTypes(p);
    }
    // Ignores the second image and returns a set whose first image is a 2-channel float field of
    // (dx, dy) and whose second is the uncertainty, both the size of the first image.
    std::unique_ptr<SharedImageSet> compute(const SharedImage& first, const SharedImage&) override {
        const cv::Size size(first.width(), first.height());
        auto result = std::make_unique<SharedImageSet>(
            std::make_shared<SharedImage>(MemImage::fromMat(cv::Mat(size, CV_32FC2, cv::Scalar(dx, dy)))));
        result->add(MemImage::fromMat(cv::Mat(size, CV_32F, cv::Scalar(0.5))));
        return result;
    }
    float dx = 0, dy = 0;
};

class OpticalFlowAlgorithmTest : public ::testing::Test {
protected:
    // Each test registers the method and TearDown removes it, with Testing::reset before and
    // after, so a registration never carries into the next test.
    void SetUp() override {
        Testing::reset();
        OpticalFlowFactory::registerMethod("TestConstantFlow", [] { return std::make_unique<ConstantFlow>(); });
    }
    void TearDown() override {
        OpticalFlowFactory::unregisterMethod("TestConstantFlow");
        Testing::reset();
    }
};

// The defaults of 20 by 12 are the sizes the pixel loops below rely on.
std::unique_ptr<SharedImageSet> imageSet(int count, int channels, int pixelType, int width = 20, int height = 12) {
    return TestSupport::blankImageSet(count, channels, pixelType, width, height);
}

/// Runs the constant flow (dx, dy) over `images` with the given masks, label and removal.
std::vector<cv::Mat> constantFlow(SharedImageSet* images, SharedImageSet* masks, float dx, float dy, int label,
                                  bool removeInvalid, std::vector<cv::Mat>* uncertainties = nullptr) {
    OpticalFlowAlgorithm algorithm(images, masks);
    algorithm.p_methodName = std::string("TestConstantFlow");
    algorithm.p_maskLabel = label;
    algorithm.p_removeInvalidFlow = removeInvalid;
    Properties properties;
    // dx and dy take the same path a saved configuration would: configuration() writes the method
    // block, the values are set inside it, and configure() reads everything back.
    algorithm.configuration(&properties);
    Properties* block = properties.subProperties(OpticalFlowAlgorithm::kMethodBlock);
    EXPECT_NE(block, nullptr);
    block->setParam("dx", dx);
    block->setParam("dy", dy);
    algorithm.configure(&properties);
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    OwningDataList outputs = algorithm.takeOutput();
    // The two outputs are one set of flows and one set of uncertainties.
    EXPECT_EQ(outputs.size(), 2);
    std::vector<cv::Mat> flows;
    for (auto& set : outputs.extractAllImages()) {
        // Sets named kFlowName collect into flows; any other set goes to uncertainties, which must
        // then be given.
        auto& target = set->name() == OpticalFlowAlgorithm::kFlowName ? flows : *uncertainties;
        EXPECT_TRUE(set->name() == OpticalFlowAlgorithm::kFlowName || uncertainties);
        for (const auto& image : set->images()) target.push_back(image->mem()->mat());
    }
    return flows;
}

// Both components must be NaN; a vector with one NaN component counts as valid.
bool isNan(const cv::Vec2f& flow) { return std::isnan(flow[0]) && std::isnan(flow[1]); }

}  // namespace

TEST_F(OpticalFlowAlgorithmTest, FactoryNeverLetsAMethodTakeABuiltInName) {
    // registerMethod returns false for either built-in name and for a null factory, and create
    // still yields the built-ins afterwards.
    EXPECT_FALSE(OpticalFlowFactory::registerMethod("RAFT", [] { return Testing::makeTestFlowSettings(); }));
    EXPECT_FALSE(OpticalFlowFactory::registerMethod("SEARAFT", [] { return Testing::makeTestFlowSettings(); }));
    EXPECT_FALSE(OpticalFlowFactory::registerMethod("Other", nullptr));
    EXPECT_EQ(OpticalFlowFactory::create("RAFT")->name(), "RAFT");
    EXPECT_EQ(OpticalFlowFactory::create("SEARAFT")->name(), "SEARAFT");
    EXPECT_EQ(OpticalFlowFactory::create("TestConstantFlow")->name(), "TestConstantFlow");
    // An unregistered name yields a null pointer rather than throwing.
    EXPECT_FALSE(OpticalFlowFactory::create("Other"));
    const auto names = OpticalFlowFactory::names();
    // Only the first two names are checked: the built-ins come first, ahead of the method the
    // fixture registered.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2), (std::vector<std::string>{"RAFT", "SEARAFT"}));
}

TEST_F(OpticalFlowAlgorithmTest, CompatibleWithTwoOrMoreImagesAndMatchingMasks) {
    const auto images = imageSet(3, 3, GL_UNSIGNED_BYTE);
    const auto gray = imageSet(2, 1, GL_FLOAT);
    const auto single = imageSet(1, 3, GL_UNSIGNED_BYTE);
    const auto masks = imageSet(3, 1, GL_UNSIGNED_BYTE);
    const auto masks16 = imageSet(3, 1, GL_UNSIGNED_SHORT);
    const auto fewMasks = imageSet(2, 1, GL_UNSIGNED_BYTE);
    const auto smallMasks = imageSet(3, 1, GL_UNSIGNED_BYTE, 20, 11);
    const auto colourMasks = imageSet(3, 3, GL_UNSIGNED_BYTE);
    const auto floatMasks = imageSet(3, 1, GL_FLOAT);
    auto mixedSizes = imageSet(1, 3, GL_UNSIGNED_BYTE);
    mixedSizes->add(MemImage::create(ImageDescriptor(GL_UNSIGNED_BYTE, 21, 12, 1, 3)));
    auto mixedChannels = imageSet(1, 3, GL_UNSIGNED_BYTE);
    mixedChannels->add(MemImage::create(ImageDescriptor(GL_UNSIGNED_BYTE, 20, 12, 1, 1)));
    PointCloud cloud;

    // Accepted: one set of at least two images sharing size and channels, with an optional second
    // input that is either null or a single-channel 8- or 16-bit mask set of the same count and
    // size. Rejected: a lone image, masks of the wrong count, size (20 by 11), channels or pixel
    // type, a non-image second input, mixed sizes or channels, a null or missing first input, and
    // a third input.
    const TestSupport::CompatibilityCase cases[] = {
        {DataList{images.get()}, true},
        {DataList{gray.get(), nullptr}, true},
        {DataList{images.get(), masks.get()}, true},
        {DataList{images.get(), masks16.get()}, true},
        {DataList{single.get()}, false},
        {DataList{images.get(), fewMasks.get()}, false},
        {DataList{images.get(), smallMasks.get()}, false},
        {DataList{images.get(), colourMasks.get()}, false},
        {DataList{images.get(), floatMasks.get()}, false},
        {DataList{images.get(), &cloud}, false},
        {DataList{mixedSizes.get()}, false},
        {DataList{mixedChannels.get()}, false},
        {DataList{nullptr}, false},
        {DataList{nullptr, masks.get()}, false},
        {DataList{&cloud}, false},
        {DataList{}, false},
        {DataList{images.get(), masks.get(), masks.get()}, false},
    };
    TestSupport::expectCompatibility<OpticalFlowAlgorithm>(cases);
}

TEST_F(OpticalFlowAlgorithmTest, OneFlowPerConsecutivePairFromTheConfiguredMethod) {
    const auto images = imageSet(4, 1, GL_UNSIGNED_BYTE);
    std::vector<cv::Mat> uncertainties;
    // Four images give three consecutive pairs, so three flows and three uncertainties; label -1
    // and no removal keep every pixel at the configured (2.5, -1).
    const auto flows = constantFlow(images.get(), nullptr, 2.5f, -1.0f, -1, false, &uncertainties);
    ASSERT_EQ(flows.size(), 3u);
    ASSERT_EQ(uncertainties.size(), 3u);
    for (const cv::Mat& flow : flows) {
        ASSERT_EQ(flow.type(), CV_32FC2);
        for (int y = 0; y < flow.rows; ++y)
            for (int x = 0; x < flow.cols; ++x) ASSERT_EQ(flow.at<cv::Vec2f>(y, x), cv::Vec2f(2.5f, -1.0f));
    }
}

TEST_F(OpticalFlowAlgorithmTest, FlowLeavingTheImageIsNaN) {
    const auto images = imageSet(2, 3, GL_UNSIGNED_BYTE);
    std::vector<cv::Mat> uncertainties;
    const cv::Mat flow = constantFlow(images.get(), nullptr, 4.0f, -2.0f, -1, true, &uncertainties).at(0);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 20; ++x) {
            // A pixel leaves when its target (x + 4, y - 2) falls outside 20 by 12. For example, x
            // = 15, y = 2 lands on (19, 0) and stays, x = 16 lands on column 20 and becomes NaN,
            // and so does every pixel in rows 0 and 1.
            const bool leaves = x + 4 > 19 || y - 2 < 0;
            EXPECT_EQ(isNan(flow.at<cv::Vec2f>(y, x)), leaves) << x << ", " << y;
            // The uncertainty is NaN exactly where the flow is.
            EXPECT_EQ(std::isnan(uncertainties.at(0).at<float>(y, x)), leaves);
        }
    // Without the removal nothing is touched.
    const cv::Mat kept = constantFlow(images.get(), nullptr, 4.0f, -2.0f, -1, false, &uncertainties).at(0);
    // NaN is the only value unequal to itself, so the nonzero entries of kept != kept count the
    // NaNs; reshape(1) gives countNonZero a single-channel view of the 2-channel mask.
    EXPECT_EQ(cv::countNonZero(cv::Mat(kept != kept).reshape(1)), 0);
}

TEST_F(OpticalFlowAlgorithmTest, MasksKeepTheLabelledRegionOfEachPairsFirstImage) {
    const auto images = imageSet(3, 3, GL_UNSIGNED_BYTE);
    const auto masks = imageSet(3, 1, GL_UNSIGNED_SHORT);
    // Mask i labels columns 0 to 5(i + 1) - 1 with 300, a value only a 16-bit mask can hold.
    for (int i = 0; i < 3; ++i) masks->get(i)->mem()->mat().colRange(0, 5 * (i + 1)).setTo(300);
    std::vector<cv::Mat> uncertainties;
    const auto flows = constantFlow(images.get(), masks.get(), 1.0f, 1.0f, 300, false, &uncertainties);
    ASSERT_EQ(flows.size(), 2u);
    for (int pair = 0; pair < 2; ++pair)
        for (int x = 0; x < 20; ++x) {
            // Pair 0 is masked by mask 0, keeping columns 0 to 4, and pair 1 by mask 1, keeping
            // columns 0 to 9; mask 2 belongs to the last image, which begins no pair. Row 6 is the
            // row sampled.
            const bool labelled = x < 5 * (pair + 1);
            EXPECT_EQ(isNan(flows[size_t(pair)].at<cv::Vec2f>(6, x)), !labelled) << pair << ", " << x;
            EXPECT_EQ(std::isnan(uncertainties[size_t(pair)].at<float>(6, x)), !labelled);
        }
    // The label -1 leaves the flow alone.
    for (const cv::Mat& flow : constantFlow(images.get(), masks.get(), 1.0f, 1.0f, -1, false, &uncertainties))
        EXPECT_EQ(cv::countNonZero(cv::Mat(flow != flow).reshape(1)), 0);
}

TEST_F(OpticalFlowAlgorithmTest, MethodBlockOnlyForKnownMethods) {
    const auto images = imageSet(2, 3, GL_UNSIGNED_BYTE);
    OpticalFlowAlgorithm algorithm(images.get(), nullptr);
    Properties properties;
    algorithm.configuration(&properties);
    const Properties* block = properties.subProperties(OpticalFlowAlgorithm::kMethodBlock);
    ASSERT_NE(block, nullptr);
    // With the default method name, the block carries that method's settings, including
    // numRefinements and the model types sub-block.
    EXPECT_TRUE(block->hasParam("numRefinements"));
    EXPECT_NE(block->subProperties("ML model types"), nullptr);

    algorithm.p_methodName = std::string("Nothing");
    Properties unknown;
    algorithm.configuration(&unknown);
    // An unknown method name leaves no method block at all.
    EXPECT_EQ(unknown.subProperties(OpticalFlowAlgorithm::kMethodBlock), nullptr);
}

TEST_F(OpticalFlowAlgorithmTest, FailedRunsReportWhy) {
    const auto images = imageSet(3, 3, GL_UNSIGNED_BYTE);
    const struct {
        std::string method;
        int status;
        std::string reason;
    } cases[] = {
        {"RAFT", Algorithm::Error, "RAFT optical flow needs trained model weights (torchscript), which this "
                                   "installation does not provide"},
        {"Nothing", Algorithm::Unsupported, "Optical flow failed: unknown method 'Nothing'; the methods are 'RAFT', "
                                            "'SEARAFT', 'TestConstantFlow'"},
    };
    // RAFT fails with Error for lack of weights. An unknown name is Unsupported, and its reason
    // lists every registered method, TestConstantFlow included because the fixture registered it.
    for (const auto& c : cases) {
        Testing::captureLog(true);
        OpticalFlowAlgorithm algorithm(images.get(), nullptr);
        algorithm.p_methodName = c.method;
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), c.status);
        // Neither failure hands over any output.
        EXPECT_TRUE(algorithm.takeOutput().empty());
        const auto log = Testing::capturedLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), std::make_pair(4, c.reason));
        // The reason goes with the failed run too, for the caller to pass on.
        ASSERT_FALSE(algorithm.failureReasons().empty());
        // The stored reason only has to appear within the logged text, which may add a prefix such
        // as 'Optical flow failed: '.
        EXPECT_NE(c.reason.find(algorithm.failureReasons().front()), std::string::npos) << c.reason;
        // Resetting clears the captured log before the next case.
        Testing::reset();
    }
}
