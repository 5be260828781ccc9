#pragma once

#include "platform/core/NotCopyable.h"

namespace Tervalon::PyBridgeTools {

/// One unit of Python registration (a class, a group of functions, a submodule).
class BindingsInterface : Utils::NotCopyable {
public:
    virtual ~BindingsInterface();
    virtual void bind() = 0;
};

}  // namespace Tervalon::PyBridgeTools
