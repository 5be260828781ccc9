/*
 * Tests the check of the running interpreter version against the compiled-for major.minor, and the
 * message for a mismatch. The table accepts the compiled version followed by nothing, by a dot or
 * by other text. It rejects a longer minor such as 3.140, an older minor, a shorter prefix and an
 * empty string.
 */
#include "vision/module/PythonVersion.h"

#include <gtest/gtest.h>

using namespace Tervalon::VisionPython;

TEST(PythonVersion, ReleaseRule) {
    struct Case {
        const char* running;
        bool accepted;
    };
    const Case cases[] = {
        {"3.14", true},
        {"3.14.0 (main, Oct  7 2025, 12:00:00) [GCC 12.2.0]", true},
        {"3.14+ (heads/main)", true},
        {"3.14 experimental", true},
        {"3.140.1", false},
        {"3.13.5 (main) [GCC]", false},
        {"3.1", false},
        {"", false},
        {"2.14.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isCompatiblePythonVersion("3.14", c.running), c.accepted) << c.running;
}

TEST(PythonVersion, MismatchMessageNamesBothVersions) {
    EXPECT_EQ(pythonVersionMismatchMessage("3.14", "3.13.5 (main)"),
              "Python version mismatch: module was compiled for Python 3.14, but the interpreter version is "
              "incompatible: 3.13.5 (main).");
}
