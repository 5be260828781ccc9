/*
 * Defines the out-of-line default destructor of the abstract BindingsInterface registration unit.
 */
#include "platform/bindings/BindingsInterface.h"

namespace Tervalon::PyBridgeTools {

BindingsInterface::~BindingsInterface() = default;

}  // namespace Tervalon::PyBridgeTools
