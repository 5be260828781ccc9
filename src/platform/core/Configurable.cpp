/*
 * Gives the configuration operations empty default bodies, so implementers override only what they
 * need.
 */
#include "platform/core/Configurable.h"

namespace Tervalon {

void Configurable::configure(const Properties*) {}
void Configurable::configuration(Properties*) const {}
void Configurable::configureDefaults() {}
Configurable::~Configurable() = default;

}  // namespace Tervalon
