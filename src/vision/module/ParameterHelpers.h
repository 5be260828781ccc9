#pragma once

#include "platform/core/Properties.h"

#include <string>
#include <type_traits>

namespace Tervalon::VisionPython {

/// Stores an enumeration under `key` as its integer value and, when asked, marks the
/// key as an enumeration so that readers of the configuration know what it is.
template <class EnumT>
void setEnumParam(Properties& properties, const std::string& key, EnumT value, bool markAsEnumeration) {
    static_assert(std::is_enum_v<EnumT>, "setEnumParam takes an enumeration value");
    properties.setParam(key, static_cast<int>(value));
    if (markAsEnumeration) properties.setParamType(key, Properties::Enum);
}

}  // namespace Tervalon::VisionPython
