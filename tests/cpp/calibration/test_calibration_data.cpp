/*
 * Tests CameraCalibrationDataComponent and CameraCalibrationSettings: their defaults, exact round
 * trips through Properties, how configure treats missing, malformed and unknown values, and the
 * lens-model rule for configurations that lack one. It also covers missingParameters and how
 * DataComponentList keeps one copy of a component, updating it in place and signalling only the
 * values that change. sampleCalibration sets every field away from its default, so a round trip
 * cannot pass on defaults alone.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/Properties.h"
#include "platform/data/DataComponent.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/calibration/CameraCalibrationSettings.h"

namespace Tervalon {
namespace {

CameraCalibrationDataComponent sampleCalibration() {
    CameraCalibrationDataComponent c;
    c.imageSize = Eigen::Vector2i(640, 480);
    Eigen::Matrix3d K;
    K << 500.25, 0, 320.5, 0, 501.75, 240.125, 0, 0, 1;
    c.K = K;
    CameraCalibrationDataComponent::Vector5d distortion;
    // A value such as 0.1 / 3.0 has no short decimal form, so an exact round trip needs the
    // written value to keep full double precision.
    distortion << -0.1, 0.01, 0.001, -0.002, 0.1 / 3.0;
    c.distortion = distortion;
    Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
    registration.topRightCorner<3, 1>() << 0.1, 0.2, 0.3;
    c.registration = registration;
    c.mre = 0.2345678901234567;
    c.stdK = Eigen::Vector4d(0.5, 0.6, 0.7, 0.8);
    c.stdDistortion = CameraCalibrationDataComponent::Vector5d::Constant(1e-3);
    c.lensModel = CameraCalibrationSettings::FISHEYE;
    return c;
}

TEST(CameraCalibrationDataComponent, DefaultsAreAnIdentityCamera) {
    const CameraCalibrationDataComponent c;
    EXPECT_EQ(c.id(), "CameraCalibrationDataComponent");
    EXPECT_EQ(c.imageSize.value(), Eigen::Vector2i::Zero());
    EXPECT_EQ(c.K.value(), Eigen::Matrix3d::Identity());
    EXPECT_EQ(c.distortion.value(), CameraCalibrationDataComponent::Vector5d::Zero());
    EXPECT_EQ(c.registration.value(), Eigen::Matrix4d::Identity());
    EXPECT_EQ(c.mre.value(), 0.0);
    EXPECT_EQ(c.lensModel.value(), CameraCalibrationSettings::STANDARD);
}

TEST(CameraCalibrationDataComponent, ConfigurationRoundTripIsExact) {
    const CameraCalibrationDataComponent original = sampleCalibration();
    Properties p;
    original.configuration(&p);
    CameraCalibrationDataComponent restored;
    restored.configure(&p);
    // Both operator== and equals must agree on the restored copy.
    EXPECT_TRUE(restored == original);
    EXPECT_TRUE(restored.equals(original));

    // Missing and malformed keys keep the current value.
    Properties partial;
    // An unparsable mre is ignored and the previous value stays, while the well-formed imageSize
    // is taken.
    partial.setParam("mre", std::string("not a number"));
    partial.setParam("imageSize", Eigen::Vector2i(1, 2));
    restored.configure(&partial);
    EXPECT_EQ(restored.mre.value(), original.mre.value());
    EXPECT_EQ(restored.imageSize.value(), Eigen::Vector2i(1, 2));
    // Resets every field, so the component equals a default-constructed one.
    restored.configureDefaults();
    EXPECT_TRUE(restored == CameraCalibrationDataComponent());
}

TEST(CameraCalibrationDataComponent, TheLensModelTravelsWithTheDistortion) {
    const CameraCalibrationDataComponent fisheye = sampleCalibration();
    Properties saved;
    fisheye.configuration(&saved);
    // The lens model is written with the Enum type, not as a plain integer.
    EXPECT_EQ(saved.paramType("lensModel"), Properties::Enum);

    // A configuration written before calibrations had a lens model: its distortion is a
    // standard camera's.
    Properties old;
    fisheye.configuration(&old);
    // Without lensModel but with distortion, this is read as a standard camera's calibration.
    old.removeParam("lensModel");

    Properties onlyMre;
    onlyMre.setParam("mre", 0.5);
    Properties unknownModel;
    unknownModel.setParam("lensModel", 7);
    Properties malformedDistortion;
    malformedDistortion.setParam("distortion", std::string("k1 k2"));

    struct Case {
        std::string name;
        const Properties* properties;
        CameraCalibrationSettings::LensModel expected;
    };
    // Only the old case switches the model to STANDARD; without a readable distortion, or with an
    // unknown model value, the component keeps its FISHEYE model.
    const std::vector<Case> cases = {
        {"saved fisheye calibration", &saved, CameraCalibrationSettings::FISHEYE},
        {"old calibration", &old, CameraCalibrationSettings::STANDARD},
        {"no distortion, no model", &onlyMre, CameraCalibrationSettings::FISHEYE},
        {"unknown model", &unknownModel, CameraCalibrationSettings::FISHEYE},
        {"unreadable distortion, no model", &malformedDistortion, CameraCalibrationSettings::FISHEYE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraCalibrationDataComponent component = fisheye;
        component.configure(c.properties);
        EXPECT_EQ(component.lensModel.value(), c.expected);
    }
    CameraCalibrationDataComponent fresh;
    // A fresh component reading the old file takes STANDARD and the fisheye's distortion values
    // unchanged.
    fresh.configure(&old);
    EXPECT_EQ(fresh.lensModel.value(), CameraCalibrationSettings::STANDARD);
    EXPECT_EQ(fresh.distortion.value(), fisheye.distortion.value());

    // Copies, clones and assignments carry it; it alone makes two calibrations differ.
    CameraCalibrationDataComponent standard = fisheye;
    // The copy differs only in lensModel, yet neither comparison calls them equal.
    standard.lensModel = CameraCalibrationSettings::STANDARD;
    EXPECT_FALSE(standard == fisheye);
    EXPECT_FALSE(standard.equals(fisheye));
    EXPECT_TRUE(fisheye.clone()->equals(fisheye));
    int signals = 0;
    standard.lensModel.signalValueChanged.connect([&] { ++signals; });
    // The assign changes lensModel once, so its signal fires exactly once.
    standard.assign(fisheye);
    EXPECT_EQ(standard.lensModel.value(), CameraCalibrationSettings::FISHEYE);
    EXPECT_EQ(signals, 1);
    standard.configureDefaults();
    EXPECT_EQ(standard.lensModel.value(), CameraCalibrationSettings::STANDARD);
}

// Readers of stored calibrations refuse a tree that lacks one of these, instead of taking
// the default in its place.
TEST(CameraCalibrationDataComponent, MissingParametersAreTheWrittenOnesSaveTheLensModelOfOlderFiles) {
    Properties saved;
    // A complete written configuration reports nothing missing, and an older one lacking only
    // lensModel is accepted too.
    sampleCalibration().configuration(&saved);
    Properties older = saved;
    older.removeParam("lensModel");
    Properties noSize = saved;
    noSize.removeParam("imageSize");
    Properties noDistortion = older;
    // Without distortion the absent lensModel counts as missing as well.
    noDistortion.removeParam("distortion");
    const struct {
        const char* name;
        const Properties* properties;
        std::vector<std::string> missing;
    } cases[] = {
        {"saved", &saved, {}},
        {"older file", &older, {}},
        {"no image size", &noSize, {"imageSize"}},
        {"neither distortion nor lens model", &noDistortion, {"distortion", "lensModel"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CameraCalibrationDataComponent::missingParameters(*c.properties), c.missing) << c.name;
    // An empty tree reports all eight names, in this order.
    EXPECT_EQ(CameraCalibrationDataComponent::missingParameters(Properties()),
              (std::vector<std::string>{"imageSize", "K", "distortion", "registration", "mre", "stdK",
                                        "stdDistortion", "lensModel"}));
}

TEST(CameraCalibrationDataComponent, ListKeepsOneCopyAndSignalsOnlyChangedValues) {
    DataComponentList list;
    int listSignals = 0;
    list.signalComponentsChanged.connect([&] { ++listSignals; });

    CameraCalibrationDataComponent mine = sampleCalibration();
    // addComponent takes ownership of the clone and returns the held component, never the caller's
    // object.
    auto* held = static_cast<CameraCalibrationDataComponent*>(list.addComponent(mine.clone()));
    ASSERT_NE(held, nullptr);
    EXPECT_NE(held, &mine);
    EXPECT_EQ(listSignals, 1);
    EXPECT_EQ(list.findComponent<CameraCalibrationDataComponent>(), held);
    EXPECT_TRUE(held->equals(mine));

    int mreSignals = 0, sizeSignals = 0;
    held->mre.signalValueChanged.connect([&] { ++mreSignals; });
    held->imageSize.signalValueChanged.connect([&] { ++sizeSignals; });

    // A second calibration updates the held one: only the changed value signals.
    CameraCalibrationDataComponent update = sampleCalibration();
    update.mre = 0.5;
    // A second component of the same type is merged into the held one: the same pointer comes
    // back, the size stays 1 and the list signal does not fire again.
    EXPECT_EQ(list.addComponent(update.clone()), held);
    EXPECT_EQ(list.size(), 1);
    EXPECT_EQ(listSignals, 1);
    EXPECT_EQ(held->mre.value(), 0.5);
    // Only mre changed, so only its signal fired; imageSize, equal to before, stayed silent.
    EXPECT_EQ(mreSignals, 1);
    EXPECT_EQ(sizeSignals, 0);

    // Changing the original afterwards does not reach the list.
    mine.mre = 9.0;
    EXPECT_EQ(held->mre.value(), 0.5);

    // NaN never equals itself: assigning it always signals.
    held->mre = std::numeric_limits<double>::quiet_NaN();
    // NaN compares unequal to itself, so both assignments count as changes and take mreSignals
    // from 1 to 3.
    held->mre = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(mreSignals, 3);
}

TEST(CameraCalibrationSettings, ConfigurationRoundTripAndDefaults) {
    CameraCalibrationSettings settings;
    EXPECT_EQ(settings.m_lensModel, CameraCalibrationSettings::STANDARD);
    EXPECT_EQ(settings.m_fixRadialDistortion, (std::array<bool, 3>{false, false, false}));
    // Only the signs of these defaults are checked, not their values.
    EXPECT_GT(settings.reprojectionErrorThreshold(), 0.0);
    EXPECT_GT(settings.minDetections(), 0);
    EXPECT_GT(settings.maxSelection(), 0);

    settings.m_lensModel = CameraCalibrationSettings::FISHEYE;
    settings.m_fixRadialDistortion = {true, false, true};
    settings.setFixPrincipalPoint(true);
    settings.setZeroTangentialDistortion(true);
    settings.setReprojectionErrorThreshold(0.75);
    settings.setMinDetections(12);
    settings.setMaxSelection(40);
    Properties p;
    settings.configuration(&p);
    // As with the data component, the lens model is stored as an Enum.
    EXPECT_EQ(p.paramType("lensModel"), Properties::Enum);
    CameraCalibrationSettings restored;
    restored.configure(&p);
    EXPECT_TRUE(restored == settings);

    // An unknown lens model and a wrong-length flag list are ignored.
    Properties bad;
    bad.setParam("lensModel", 7);
    bad.setParam("fixRadialDistortion", std::vector<int>{1, 1});
    // A lens model of 7 and a two-entry flag list are ignored, so the earlier FISHEYE model and
    // three flags survive.
    restored.configure(&bad);
    EXPECT_EQ(restored.m_lensModel, CameraCalibrationSettings::FISHEYE);
    EXPECT_EQ(restored.m_fixRadialDistortion, (std::array<bool, 3>{true, false, true}));

    // Resets every setting, including the ones changed through the setters, so it equals a
    // default-constructed one.
    restored.configureDefaults();
    EXPECT_TRUE(restored == CameraCalibrationSettings());
}

}  // namespace
}  // namespace Tervalon
