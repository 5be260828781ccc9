/*
 * Checks that setEnumParam stores the enumerator's integer value, overwriting an existing int
 * parameter. It also checks that the parameter's type differs from Properties::Int only when the
 * last argument is true.
 */
#include "vision/module/ParameterHelpers.h"

#include <gtest/gtest.h>

using namespace Tervalon;

namespace {
enum class ColorSource { NONE = 0, VERTEX = 1, TEXTURE = 2 };
}

TEST(ParameterHelpers, EnumerationIsStoredAsItsIntegerAndMarkedOnlyWhenAsked) {
    Properties properties;
    properties.setParam("Plain", 5);
    VisionPython::setEnumParam(properties, "Plain", ColorSource::TEXTURE, false);
    VisionPython::setEnumParam(properties, "Marked", ColorSource::VERTEX, true);

    int value = -1;
    ASSERT_TRUE(properties.param("Plain", value));
    EXPECT_EQ(value, 2);
    EXPECT_EQ(properties.paramType("Plain"), Properties::Int);
    ASSERT_TRUE(properties.param("Marked", value));
    EXPECT_EQ(value, 1);
    EXPECT_EQ(properties.paramType("Marked"), 8);
}
