/*
 * Checks Tervalon::PyBridgeTools::dedent against the output of Python's textwrap.dedent, through a
 * parameterised suite over kCases. Each case runs twice: with the flag false the result must equal
 * the textwrap output, and with it true the same output with at most one leading line break
 * dropped. A few direct tests cover the flag on a second line break and on a first line of blanks.
 */
#include "platform/bindings/Dedent.h"

#include <gtest/gtest.h>

using Tervalon::PyBridgeTools::dedent;

namespace {

struct DedentCase {
    const char* name;
    std::string text;
    std::string dedented;  // what Python's textwrap.dedent gives
};

// Lets gtest name a failing case by its name rather than printing the struct.
void PrintTo(const DedentCase& c, std::ostream* os) { *os << c.name; }

// Worked example for the mixed case: "\t  A" and "\t B" share the prefix "\t ", which is removed
// from both, leaving " A" and "B".
const DedentCase kCases[] = {
    {"TabIndentedDocstring", "\n\tFirst.\n\tSecond.", "\nFirst.\nSecond."},
    {"BlankLineInside", "\n\tA\n\n\tB", "\nA\n\nB"},
    {"WhiteSpaceOnlyLineIsEmptied", "\n\tA\n  \t \n\tB", "\nA\n\nB"},
    {"DeeperLinesKeepTheirExtraTab", "\n\tA\n\t\tB", "\nA\n\tB"},
    {"TabAndBlanksHaveNothingInCommon", "\tA\n    B", "\tA\n    B"},
    {"CommonPrefixOfMixedIndents", "\t  A\n\t B", " A\nB"},
    {"UnindentedLineStopsEverything", "A\n\tB", "A\n\tB"},
    {"ShallowWhiteSpaceLineDoesNotLimit", "\n\t\tA\n\t\t\n\tB", "\n\tA\n\nB"},
    {"TrailingLineBreakKept", "\tA\n", "A\n"},
    {"BlankIndentedCode", "\n    x = 1\n      y\n    z", "\nx = 1\n  y\nz"},
    {"Empty", "", ""},
};

class Dedent : public testing::TestWithParam<DedentCase> {};

TEST_P(Dedent, MatchesTextwrap) { EXPECT_EQ(dedent(GetParam().text, false), GetParam().dedented); }

TEST_P(Dedent, FlagRemovesOnlyTheLeadingLineBreak) {
    const std::string& plain = GetParam().dedented;
    // Only a first character of '\n' is dropped, so the Empty case expects an empty string.
    const std::string expected = !plain.empty() && plain[0] == '\n' ? plain.substr(1) : plain;
    EXPECT_EQ(dedent(GetParam().text, true), expected);
}

// Each case's name becomes the test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(PyBridgeTools, Dedent, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DedentCase>& info) { return info.param.name; });

TEST(DedentFlag, SecondLineBreakAndWhiteSpaceFirstLine) {
    // Only the first of two leading line breaks goes.
    EXPECT_EQ(dedent("\n\n\tA", true), "\nA");
    EXPECT_EQ(dedent("  \n\tA", true), "A");  // a first line of blanks counts as empty
    EXPECT_EQ(dedent("\tA\n\tB", true), "A\nB");
}

}  // namespace
