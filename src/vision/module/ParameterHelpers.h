#pragma once

#include "platform/core/Properties.h"

#include <string>
#include <type_traits>

namespace Tervalon::VisionPython {

/// The parameter type code that marks a stored integer as an enumeration value.
inline constexpr int kEnumerationParamType = 8;

/// Stores an enumeration under `key` as its integer value and, when asked, marks the
/// key as an enumeration so that readers of the configuration know what it is.
template <class Enum>
void setEnumParam(Properties& properties, const std::string& key, Enum value, bool markAsEnumeration) {
    static_assert(std::is_enum_v<Enum>, "setEnumParam takes an enumeration value");
    properties.setParam(key, static_cast<int>(value));
    if (markAsEnumeration) properties.setParamType(key, kEnumerationParamType);
}

}  // namespace Tervalon::VisionPython
