/*
 * Exercises the Properties key-value store through its setters and typed getters. Most tests fill
 * a fresh object with setParam or setParamText, then check the type code, the stored text or a
 * typed read-back. Reads go through param, which returns false and leaves the target unchanged on
 * a mismatch, or through paramOrDefault, which returns the fallback instead. Later tests check
 * that overwrites keep order and attributes, that nested sub-blocks repeat and copy deeply, and
 * that equality reacts to name, value, type, attribute and child changes.
 */
#include "platform/core/Properties.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>

using namespace Tervalon;

namespace {

// The scoped enum has a non-zero value for Accurate, so the stored integer 3 can be told apart
// from the default Fast (0) when it is read back.
enum class Method { Fast = 0, Accurate = 3 };

// Each setter overload picks its type code from the C++ type. int64_t and enums fold into Int,
// float into Double, and char pointers into String. Fixed-size Eigen vectors and std::vector both
// become Vector.
TEST(Properties, ValuesKeepTheirNaturalTypeCode) {
    Properties p;
    p.setParam("flag", true);
    p.setParam("count", 12);
    p.setParam("big", int64_t(1) << 40);
    p.setParam("scale", 0.25);
    p.setParam("ratio", 0.5f);
    p.setParam("label", "left camera");
    p.setParam("text", std::string("right"));
    p.setParam("offset", Eigen::Vector3d(1, 2, 3));
    p.setParam("K", Eigen::Matrix3d::Identity());
    p.setParam("file", Filesystem::Path("/tmp/a.xml"));
    p.setParam("method", Method::Accurate);
    p.setParam("ids", std::vector<int>{3, 1, 2});

    const std::pair<const char*, int> expected[] = {
        {"flag", Properties::Bool},     {"count", Properties::Int},    {"big", Properties::Int},
        {"scale", Properties::Double},  {"ratio", Properties::Double}, {"label", Properties::String},
        {"text", Properties::String},   {"offset", Properties::Vector}, {"K", Properties::Matrix},
        {"file", Properties::Path},     {"method", Properties::Int},   {"ids", Properties::Vector},
    };
    for (const auto& [key, type] : expected) EXPECT_EQ(p.paramType(key), type) << key;
    // A key that was never set reports -1 rather than any of the type codes.
    EXPECT_EQ(p.paramType("missing"), -1);

    // Values are kept as text: bool is written as 1, and the 3x3 matrix is flattened to nine
    // space-separated words.
    EXPECT_EQ(*p.paramText("flag"), "1");
    EXPECT_EQ(*p.paramText("scale"), "0.25");
    EXPECT_EQ(*p.paramText("K"), "1 0 0 0 1 0 0 0 1");
    // The enum is written as its underlying integer, so Accurate appears as 3 and still reads back
    // through param into the enum type.
    EXPECT_EQ(*p.paramText("method"), "3");
    // The target starts at Fast, so only a real read can turn it into Accurate.
    Method method = Method::Fast;
    EXPECT_TRUE(p.param("method", method));
    EXPECT_EQ(method, Method::Accurate);
}

TEST(Properties, DoublesReadBackBitIdentical) {
    const double values[] = {0.1,
                             1.0 / 3.0,
                             -0.0,
                             5e-324,  // smallest denormal
                             2.2250738585072014e-308,
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             123456789.123456789,
                             std::nextafter(1.0, 2.0)};
    Properties p;
    for (double v : values) {
        p.setParam("v", v);
        // 42 is not among the test values, so a read that silently did nothing would fail the byte
        // comparison.
        double back = 42;
        ASSERT_TRUE(p.param("v", back)) << *p.paramText("v");
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << *p.paramText("v");
    }
    p.setParam("v", 0.1);
    EXPECT_EQ(*p.paramText("v"), "0.1");  // shortest form, not 0.10000000000000001

    // Eigen matrices are read element by element with the same rule.
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // A rotation about a skewed axis fills the upper 3x3 with non-trivial fractions, so all 16
    // elements go through the full-precision path.
    pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    pose(0, 3) = 1.0 / 7.0;
    p.setParam("pose", pose);
    Eigen::Matrix4d back;
    ASSERT_TRUE(p.param("pose", back));
    // All 16 doubles are compared byte for byte, as the scalars are above.
    EXPECT_EQ(std::memcmp(back.data(), pose.data(), sizeof(double) * 16), 0);
    // Row-major text: the translation is the fourth word.
    EXPECT_EQ(PropertiesDetail::splitWords(*p.paramText("pose"))[3], PropertiesDetail::formatDouble(1.0 / 7.0));
}

// A read that does not fit the stored text fails and leaves the target untouched.
struct MismatchCase {
    const char* name;
    const char* text;
    // This builds the read to attempt. It returns true only if the read failed and also left its
    // target at the starting value.
    std::function<bool(const Properties&)> readFails;
};

// Returns a check that reads "key" into a T preset to sentinel. The sentinel must differ from
// anything the stored text could parse to; otherwise an untouched target would look like a
// successful read.
template <class T>
std::function<bool(const Properties&)> readAs(T sentinel) {
    return [sentinel](const Properties& p) {
        T value = sentinel;
        const bool ok = p.param("key", value);
        // Both conditions count: a read that returns false but writes a partial value still breaks
        // the rule.
        return !ok && value == sentinel;
    };
}

// Each failure comes from the text itself. For example, 3000000000 exceeds a 32-bit int, 1e3 is
// not integer syntax, and Vector4d needs exactly four words, so both three and five words are
// refused.
TEST(Properties, ReadsThatDoNotFitFail) {
    const MismatchCase cases[] = {
        {"fraction as int", "1.5", readAs<int>(-7)},
        {"exponent as int", "1e3", readAs<int>(-7)},
        {"too big for int", "3000000000", readAs<int>(-7)},
        {"negative as unsigned", "-1", readAs<unsigned>(7u)},
        {"word as double", "abc", readAs<double>(-7.0)},
        {"number with tail", "2.5mm", readAs<double>(-7.0)},
        {"empty as double", "", readAs<double>(-7.0)},
        {"two as bool", "2", readAs<bool>(true)},
        {"three words as Vector4d", "1 2 3", readAs<Eigen::Vector4d>(Eigen::Vector4d::Constant(9))},
        {"five words as Vector4d", "1 2 3 4 5", readAs<Eigen::Vector4d>(Eigen::Vector4d::Constant(9))},
        {"fraction in Vector2i", "640 480.5", readAs<Eigen::Vector2i>(Eigen::Vector2i(1, 1))},
        {"word in int list", "1 x 3", readAs<std::vector<int>>({9})},
        {"unclosed quote", "\"a\" \"b", readAs<std::vector<std::string>>({"keep"})},
    };
    for (const MismatchCase& c : cases) {
        Properties p;
        // A fresh object per case keeps one case's text out of the next.
        p.setParamText("key", c.text, Properties::String);
        EXPECT_TRUE(c.readFails(p)) << c.name;
    }
    // With no such key, the read fails the same way and the target keeps 5.
    int value = 5;
    EXPECT_FALSE(Properties().param("key", value));
    EXPECT_EQ(value, 5);
}

// The 3000000000 that fails as int fits both int64_t and unsigned. Blanks and a trailing newline
// around a number are skipped before parsing.
TEST(Properties, WideAndPaddedValuesRead) {
    Properties p;
    p.setParamText("big", "3000000000", Properties::Int);
    p.setParamText("padded", "  42\n", Properties::Int);
    int64_t big = 0;
    unsigned asUnsigned = 0;
    int padded = 0;
    EXPECT_TRUE(p.param("big", big));
    EXPECT_TRUE(p.param("big", asUnsigned));
    EXPECT_TRUE(p.param("padded", padded));
    EXPECT_EQ(big, 3000000000LL);
    EXPECT_EQ(asUnsigned, 3000000000u);
    EXPECT_EQ(padded, 42);
}

// Items with blanks, embedded quotes, backslashes or no characters at all must come back
// unchanged. The list text therefore uses quoting, which is why an unclosed quote fails to read
// above.
TEST(Properties, StringListsKeepBlanksAndQuotes) {
    const std::vector<std::string> items = {"plain", "with blank", "quote \" inside", "back\\slash", ""};
    Properties p;
    p.setParam("items", items);
    std::vector<std::string> back;
    ASSERT_TRUE(p.param("items", back));
    EXPECT_EQ(back, items);

    // Unquoted hand-written text splits on runs of whitespace, so the double blank gives two items
    // and no empty one between them.
    p.setParamText("handwritten", "torch  onnx", Properties::Vector);
    ASSERT_TRUE(p.param("handwritten", back));
    EXPECT_EQ(back, (std::vector<std::string>{"torch", "onnx"}));
}

struct FallbackCase {
    const char* name;
    // Populates the object before the three reads. The no-op lambda leaves every key missing.
    std::function<void(Properties&)> fill;
    int expectedInt;
    double expectedDouble;
    bool expectedBool;
};

// paramOrDefault returns the fallback whenever param would fail: a missing key, unparsable text
// such as "deep", or the fraction 4.5 read as int. An int stored for a double converts, giving
// 4.0.
TEST(Properties, ParamOrDefault) {
    const FallbackCase cases[] = {
        {"missing key", [](Properties&) {}, 7, 0.5, true},
        {"present", [](Properties& p) { p.setParam("Level", 3); p.setParam("Spacing", 2.5); p.setParam("Flag", false); },
         3, 2.5, false},
        {"wrong type", [](Properties& p) { p.setParam("Level", "deep"); p.setParam("Spacing", "wide"); p.setParam("Flag", "maybe"); },
         7, 0.5, true},
        {"fraction for int", [](Properties& p) { p.setParam("Level", 4.5); }, 7, 0.5, true},
        {"int for double", [](Properties& p) { p.setParam("Spacing", 4); }, 7, 4.0, true},
    };
    for (const FallbackCase& c : cases) {
        Properties p;
        c.fill(p);
        EXPECT_EQ(p.paramOrDefault("Level", 7), c.expectedInt) << c.name;
        EXPECT_EQ(p.paramOrDefault("Spacing", 0.5), c.expectedDouble) << c.name;
        EXPECT_EQ(p.paramOrDefault("Flag", true), c.expectedBool) << c.name;
    }
    Properties p;
    // The char-pointer fallback is compared as text, and the stored value wins once it exists.
    EXPECT_EQ(p.paramOrDefault("ML backend", "torch"), "torch");
    p.setParam("ML backend", "onnx");
    EXPECT_EQ(p.paramOrDefault("ML backend", "torch"), "onnx");
}

// Overwriting a key keeps its place in paramKeys and its attributes. A value of the same kind also
// keeps a type set by setParamType, so Enum survives writing 0.
TEST(Properties, OverwriteKeepsPositionAttributesAndRefinedType) {
    Properties p;
    p.setParam("a", 1);
    p.setParam("mode", 2);
    p.setParamType("mode", Properties::Enum);
    p.setParamAttribute("mode", "values", "Fast Accurate");
    p.setParam("c", 3);

    p.setParam("mode", 0);
    EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"a", "mode", "c"}));
    EXPECT_EQ(p.paramType("mode"), Properties::Enum);
    EXPECT_EQ(p.paramAttribute("mode", "values"), std::optional<std::string>("Fast Accurate"));
    EXPECT_EQ(p.paramOrDefault("mode", -1), 0);

    // A value of another kind takes its own type.
    p.setParam("mode", 0.5);
    EXPECT_EQ(p.paramType("mode"), Properties::Double);

    // An attribute that was never set, or any attribute of an absent key, reads as an empty
    // optional.
    EXPECT_FALSE(p.paramAttribute("mode", "unit").has_value());
    EXPECT_FALSE(p.paramAttribute("missing", "values").has_value());
    // setParamType on an absent key creates nothing.
    p.setParamType("missing", Properties::Int);
    EXPECT_FALSE(p.hasParam("missing"));

    // removeParam reports whether the key existed, so the second call returns false.
    EXPECT_TRUE(p.removeParam("a"));
    EXPECT_FALSE(p.removeParam("a"));
    EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"mode", "c"}));
}

// Blocks of the same name may repeat. subProperties returns the first one and creates one only
// when asked, while addSubProperties always appends a new block.
TEST(Properties, SubPropertiesRepeatAndCopyDeeply) {
    Properties root("Algorithm");
    EXPECT_EQ(root.subProperties("Camera"), nullptr);
    Properties* first = root.subProperties("Camera", true);
    first->setParam("id", 1);
    Properties* second = root.addSubProperties("Camera");
    second->setParam("id", 2);
    root.addSubProperties("Marker")->addSubProperties("Board")->setParam("squares", Eigen::Vector2i(5, 7));

    EXPECT_EQ(root.subProperties("Camera", true), first);  // existing block, none created
    // The count is three top-level blocks: two Camera and one Marker. The Board block under Marker
    // is not counted at this level.
    EXPECT_EQ(root.subPropertiesList().size(), 3u);
    ASSERT_EQ(root.subPropertiesList("Camera").size(), 2u);
    EXPECT_EQ(root.subPropertiesList("Camera")[1]->paramOrDefault("id", 0), 2);

    // The copy duplicates nested blocks, so changing Board in the copy leaves the original at 5x7.
    Properties copy = root;
    EXPECT_EQ(copy, root);
    copy.subProperties("Marker")->subProperties("Board")->setParam("squares", Eigen::Vector2i(6, 7));
    EXPECT_NE(copy, root);
    Eigen::Vector2i squares;
    ASSERT_TRUE(root.subProperties("Marker")->subProperties("Board")->param("squares", squares));
    EXPECT_EQ(squares, Eigen::Vector2i(5, 7));

    // Assigning a block its own sub-block must not read freed memory.
    Properties nested = root;
    // The source block is owned by nested itself. After the assignment, nested must be the Marker
    // block with its Board child intact.
    nested = *nested.subProperties("Marker");
    EXPECT_EQ(nested.name(), "Marker");
    ASSERT_NE(nested.subProperties("Board"), nullptr);

    // One call removes both Camera blocks and leaves only Marker, so the second call finds nothing
    // to remove.
    EXPECT_TRUE(root.removeSubProperties("Camera"));
    EXPECT_FALSE(root.removeSubProperties("Camera"));
    EXPECT_EQ(root.subPropertiesList().size(), 1u);

    // clear empties the object but keeps its name.
    root.clear();
    EXPECT_TRUE(root.empty());
    EXPECT_EQ(root.name(), "Algorithm");
}

// Each edit changes a single aspect of a fresh copy of base. If an inequality check fails, the
// edit index in the message shows which difference went unnoticed.
TEST(Properties, EqualityLooksAtEverything) {
    Properties base("P");
    base.setParam("x", 1.0);
    base.setParamAttribute("x", "unit", "mm");
    base.addSubProperties("S")->setParam("y", 2);

    const std::function<void(Properties&)> edits[] = {
        [](Properties& p) { p.setName("Q"); },
        [](Properties& p) { p.setParam("x", 1.5); },
        [](Properties& p) { p.setParamType("x", Properties::Unknown); },
        [](Properties& p) { p.setParamAttribute("x", "unit", "m"); },
        [](Properties& p) { p.subProperties("S")->setParam("y", 3); },
        [](Properties& p) { p.addSubProperties("S"); },
    };
    for (size_t i = 0; i < std::size(edits); ++i) {
        Properties edited = base;
        edits[i](edited);
        EXPECT_NE(edited, base) << "edit " << i;
    }
}

}  // namespace
