/*
 * Tests ObservableParameter's assignment rule. Every assignment stores the new value, but
 * signalValueChanged is emitted only when the new value does not compare equal to the old one, and
 * the value is already stored when listeners run. A parameterised table runs each case through
 * assignOver, which builds a fresh holder, counts emissions and checks the stored bits both during
 * and after each emission. Separate tests cover widening from float, self-assignment of a string,
 * silent writes through valueRef, and copies that keep no listeners.
 */
#include "platform/core/ObservableParameter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

using namespace Tervalon;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bit equality, so that NaN and -0.0 are checked as stored, not as compared.
template <class T>
bool sameBits(const T& a, const T& b) {
    // A std::string is compared by value because its object bytes hold pointers; other types are
    // compared byte for byte, so NaN matches itself and -0.0 differs from 0.0.
    if constexpr (std::is_same_v<T, std::string>)
        return a == b;
    else
        return std::memcmp(&a, &b, sizeof(T)) == 0;
}

struct Outcome {
    int emissions = 0;
    bool stored = false;          // the holder holds exactly the assigned value
    // Starts true so a case with no emission still passes; each emission can only clear it.
    bool storedBeforeEmit = true;  // every listener saw the new value
};

template <class T>
std::function<Outcome()> assignOver(T initial, T next) {
    // Captures by value so the table can hold the closure and build a new holder on each run.
    return [initial, next] {
        ObservableParameter<T> holder(initial);
        Outcome outcome;
        holder.signalValueChanged.connect([&] {
            ++outcome.emissions;
            // Checks the holder during the emission, so a signal sent before storing would fail
            // here.
            outcome.storedBeforeEmit = outcome.storedBeforeEmit && sameBits(holder.value(), next);
        });
        holder = next;
        outcome.stored = sameBits(holder.value(), next);
        return outcome;
    };
}

Eigen::Matrix4d matrix4(double corner) {
    Eigen::Matrix4d m;
    // Comma initialisation fills row by row, so `corner` lands at (3,3).
    m << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, corner;
    return m;
}

Eigen::Matrix4d withNaNAt23() {
    Eigen::Matrix4d m = matrix4(16);
    // Both values carry NaN at the same place, so their bytes match but == is false, and the case
    // expects an emission.
    m(2, 3) = kNaN;
    return m;
}

struct AssignmentCase {
    const char* name;
    std::function<Outcome()> run;
    int expectedEmissions;
};

// Lets gtest print a case by its name rather than its raw bytes.
void PrintTo(const AssignmentCase& c, std::ostream* os) { *os << c.name; }

const AssignmentCase kAssignmentCases[] = {
    {"IntSame", assignOver<int>(5, 5), 0},
    {"IntDifferent", assignOver<int>(5, -5), 1},
    {"BoolSame", assignOver<bool>(true, true), 0},
    {"BoolDifferent", assignOver<bool>(true, false), 1},
    {"DoubleSame", assignOver<double>(1.5, 1.5), 0},
    {"DoubleDifferent", assignOver<double>(1.5, std::nextafter(1.5, 2.0)), 1},
    {"DoubleNaNOverNaN", assignOver<double>(kNaN, kNaN), 1},
    {"DoubleNaNOverNumber", assignOver<double>(1.0, kNaN), 1},
    {"DoubleNumberOverNaN", assignOver<double>(kNaN, 1.0), 1},
    {"DoubleNegativeZeroOverZero", assignOver<double>(0.0, -0.0), 0},
    {"Matrix4dIdentical", assignOver<Eigen::Matrix4d>(matrix4(16), matrix4(16)), 0},
    {"Matrix4dOneElementDifferent", assignOver<Eigen::Matrix4d>(matrix4(16), matrix4(16.5)), 1},
    {"Matrix4dNaNInSamePlace", assignOver<Eigen::Matrix4d>(withNaNAt23(), withNaNAt23()), 1},
    {"Matrix3dOneElementDifferent",
     assignOver<Eigen::Matrix3d>(Eigen::Matrix3d::Identity(), Eigen::Matrix3d(Eigen::Vector3d(1, 1, 2).asDiagonal())), 1},
    {"Vector4dIdentical", assignOver<Eigen::Vector4d>(Eigen::Vector4d(1, 2, 3, 4), Eigen::Vector4d(1, 2, 3, 4)), 0},
    {"Vector5dLastElementDifferent",
     assignOver<Eigen::Matrix<double, 5, 1>>(Eigen::Matrix<double, 5, 1>::Zero(),
                                             (Eigen::Matrix<double, 5, 1>() << 0, 0, 0, 0, 1e-300).finished()),
     1},
    {"Vector2iSame", assignOver<Eigen::Vector2i>(Eigen::Vector2i(640, 480), Eigen::Vector2i(640, 480)), 0},
    {"Vector2iSecondDifferent", assignOver<Eigen::Vector2i>(Eigen::Vector2i(640, 480), Eigen::Vector2i(640, 481)), 1},
    {"StringSame", assignOver<std::string>("out.svg", "out.svg"), 0},
    {"StringSameLengthOtherBytes", assignOver<std::string>("abc", "abd"), 1},
    {"StringOtherLength", assignOver<std::string>("abc", "abcd"), 1},
    // A byte after an embedded NUL still counts.
    {"StringDifferenceAfterNul", assignOver<std::string>(std::string("a\0b", 3), std::string("a\0c", 3)), 1},
    {"StringEmptyOverText", assignOver<std::string>("abc", ""), 1},
};

class AssignmentRule : public testing::TestWithParam<AssignmentCase> {};

TEST_P(AssignmentRule, EmitsOnceAfterStoringOnlyWhenChanged) {
    const Outcome outcome = GetParam().run();
    EXPECT_EQ(outcome.emissions, GetParam().expectedEmissions);
    EXPECT_TRUE(outcome.stored);
    EXPECT_TRUE(outcome.storedBeforeEmit);
}

// Test names come from the case names, which must stay unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(ObservableParameter, AssignmentRule, testing::ValuesIn(kAssignmentCases),
                         [](const testing::TestParamInfo<AssignmentCase>& info) { return info.param.name; });

TEST(ObservableParameter, NegativeZeroIsStoredThoughNotAChange) {
    ObservableParameter<double> holder(0.0);
    holder = -0.0;
    EXPECT_TRUE(std::signbit(holder.value()));
}

TEST(ObservableParameter, FloatIsWidenedBeforeComparing) {
    ObservableParameter<double> holder(0.1);
    int emissions = 0;
    holder.signalValueChanged.connect([&] { ++emissions; });

    // 0.1f widens to 0.100000001490116…, which differs from the double 0.1, so this counts as a
    // change.
    holder.assignFromFloat(0.1f);  // 0.1f widened is not 0.1: a change
    EXPECT_EQ(emissions, 1);
    EXPECT_EQ(holder.value(), static_cast<double>(0.1f));
    EXPECT_NE(holder.value(), 0.1);
    EXPECT_NEAR(holder.value(), 0.100000001490116, 1e-15);

    // The same float again compares equal and does not emit; each NaN assignment emits, bringing
    // the count from 1 to 3.
    holder.assignFromFloat(0.1f);
    EXPECT_EQ(emissions, 1);
    holder.assignFromFloat(std::numeric_limits<float>::quiet_NaN());
    holder.assignFromFloat(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(emissions, 3);
}

TEST(ObservableParameter, OwnStringAssignedToItselfIsNoChange) {
    ObservableParameter<std::string> holder(std::string("markers.svg"));
    int emissions = 0;
    holder.signalValueChanged.connect([&] { ++emissions; });
    // Assigns a reference to the holder's own string; the equal value must not emit, and the
    // string must survive intact.
    holder = holder.value();
    EXPECT_EQ(emissions, 0);
    EXPECT_EQ(holder.value(), "markers.svg");
}

TEST(ObservableParameter, ValueRefWritesSilently) {
    ObservableParameter<Eigen::Vector2i> holder(Eigen::Vector2i(1, 2));
    int emissions = 0;
    holder.signalValueChanged.connect([&] { ++emissions; });
    // valueRef gives write access that bypasses the comparison and the signal.
    holder.valueRef().x() = 7;
    EXPECT_EQ(emissions, 0);
    EXPECT_EQ(holder->x(), 7);
    // The implicit conversion yields a const reference to the held value.
    const Eigen::Vector2i& viaConversion = holder;
    EXPECT_EQ(viaConversion.y(), 2);
}

TEST(ObservableParameter, CopiesHaveTheirOwnSignal) {
    ObservableParameter<int> original(3);
    int originalEmissions = 0;
    original.signalValueChanged.connect([&] { ++originalEmissions; });

    // The copy takes the value but none of the original's connections.
    ObservableParameter<int> copy(original);
    EXPECT_EQ(copy.value(), 3);
    EXPECT_EQ(copy.signalValueChanged.connectionCount(), 0u);
    copy = 4;
    EXPECT_EQ(originalEmissions, 0);

    // Holder-to-holder assignment follows the rule and keeps the target's listeners.
    original = copy;
    EXPECT_EQ(original.value(), 4);
    EXPECT_EQ(originalEmissions, 1);
    // Assigning the same value a second time compares equal, so the count stays at 1.
    original = copy;
    EXPECT_EQ(originalEmissions, 1);
}

}  // namespace
