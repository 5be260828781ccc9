/*
 * Checks the settings of the RAFT and SEARAFT optical-flow methods. Parameters and the chosen ML
 * model type written by configuration() must come back through configure() on a fresh object. A
 * model type the method does not offer must be refused with a warning, and configureDefaults()
 * must restore the defaults. compute() without model weights must fail with a logged error.
 */
#include "platform/core/Log.h"
#include "platform/core/Properties.h"
#include "platform/core/String.h"
#include "platform/data/MemImage.h"
#include "platform/data/SharedImage.h"
#include "platform/data/SharedImageSet.h"
#include "platform/testing/Testing.h"
#include "platform/vision/opticalflow/OpticalFlowRAFT.h"
#include "platform/vision/opticalflow/OpticalFlowSEARAFT.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

using namespace Tervalon;

TEST(OpticalFlowSettings, ConfigurationCarriesParametersAndModelTypes) {
    OpticalFlowRAFT raft;
    raft.p_initializeFromPreviousComputation = true;
    raft.p_numRefinements = 3;
    raft.p_resizeToDefaultResolution = false;
    Properties properties;
    // configuration() writes the parameters with the model type in a sub-block "ML model types",
    // whose "ML backend" entry has a "values" attribute listing the offered types.
    raft.configuration(&properties);

    const Properties* modelTypes = properties.subProperties("ML model types");
    ASSERT_NE(modelTypes, nullptr);
    std::string backend;
    ASSERT_TRUE(modelTypes->param("ML backend", backend));
    EXPECT_EQ(backend, raft.modelType());
    const auto values = modelTypes->paramAttribute("ML backend", "values");
    ASSERT_TRUE(values.has_value());
    for (const std::string& type : OpticalFlow::availableModelTypes()) EXPECT_TRUE(String::contains(*values, type)) << type;

    // Another model type chosen through the configuration, as the optical-flow run does.
    const std::string other = OpticalFlow::availableModelTypes().back();
    // The sub-block is edited in place, so the next configure() reads the new backend together
    // with the parameters written before.
    properties.subProperties("ML model types")->setParam("ML backend", other);
    OpticalFlowRAFT copy;
    copy.configure(&properties);
    EXPECT_TRUE(copy.p_initializeFromPreviousComputation.value());
    EXPECT_EQ(copy.p_numRefinements.value(), 3);
    EXPECT_FALSE(copy.p_resizeToDefaultResolution.value());
    EXPECT_EQ(copy.modelType(), other);

    // A model type the method does not offer is not taken over.
    EXPECT_FALSE(String::contains(*values, "tensorrt"));
    properties.subProperties("ML model types")->setParam("ML backend", "tensorrt");
    Log::InputWarnings warnings;
    // The refused type leaves the model type from the previous configure(), and the warning lists
    // the offered types.
    copy.configure(&properties);
    EXPECT_EQ(copy.modelType(), other);
    EXPECT_EQ(warnings.take(), std::vector<std::string>{"RAFT optical flow: unknown ML model type 'tensorrt' ignored; "
                                                        "available: torchscript, onnx"});

    // configureDefaults() sets the refinement count back to 0 and the model type back to the one a
    // fresh object starts with.
    copy.configureDefaults();
    EXPECT_EQ(copy.p_numRefinements.value(), 0);
    EXPECT_EQ(copy.modelType(), raft.modelType());
}

TEST(OpticalFlowSettings, NamesAndUncertainty) {
    OpticalFlowRAFT raft;
    OpticalFlowSEARAFT seaRaft;
    EXPECT_EQ(raft.name(), "RAFT");
    EXPECT_EQ(seaRaft.name(), "SEARAFT");
    EXPECT_FALSE(raft.hasUncertainty());
    EXPECT_TRUE(seaRaft.hasUncertainty());

    seaRaft.p_useLargerModel = true;
    Properties properties;
    seaRaft.configuration(&properties);
    OpticalFlowSEARAFT copy;
    copy.configure(&properties);
    EXPECT_TRUE(copy.p_useLargerModel.value());
    // p_resizeToDefaultResolution was never set on seaRaft, so true here is its default carried
    // through the round trip.
    EXPECT_TRUE(copy.p_resizeToDefaultResolution.value());
}

TEST(OpticalFlowSettings, ParametersSignalOnlyRealChanges) {
    OpticalFlowRAFT raft;
    int signals = 0;
    SignalReceiver receiver;
    raft.p_numRefinements.signalValueChanged.connect(&receiver, [&] { ++signals; });
    // Assigning 0, the value the parameter already holds, emits no signal; only the change to 2
    // counts.
    raft.p_numRefinements = 0;
    EXPECT_EQ(signals, 0);
    raft.p_numRefinements = 2;
    EXPECT_EQ(signals, 1);
}

TEST(OpticalFlowSettings, ComputeWithoutWeightsFailsWithAReason) {
    Testing::reset();
    Testing::setActive(true);
    Testing::captureLog(true);
    // The default sink is off while the log is captured, and it is restored after the captured log
    // has been read, so the error is checked without being printed.
    Log::setDefaultSinkEnabled(false);
    cv::Mat pixels(8, 8, CV_8UC3, cv::Scalar::all(0));
    SharedImage first(MemImage::fromMat(pixels.clone()));
    SharedImage second(MemImage::fromMat(pixels.clone()));

    OpticalFlowSEARAFT seaRaft;
    // The 8x8 black images are well-formed input, so the null result has to come from the missing
    // weights, and the last logged error must say so.
    EXPECT_EQ(seaRaft.compute(first, second), nullptr);
    const auto log = Testing::capturedLog();
    Testing::reset();
    Log::setDefaultSinkEnabled(true);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().first, Log::Error);
    EXPECT_TRUE(String::contains(log.back().second, "model weights")) << log.back().second;
}
