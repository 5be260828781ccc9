#pragma once

namespace Tervalon {

class Properties;

/// Root interface of every object whose settings can be written to and read from a
/// Properties tree: algorithms, settings objects, estimators and data components.
/// The order of the virtual operations is part of the interface.
class Configurable {
public:
    /// Applies the parameters found in `properties`; keys that are absent keep their value.
    virtual void configure(const Properties* properties);
    /// Writes the current parameters into `properties`.
    virtual void configuration(Properties* properties) const;
    /// Restores every parameter to its default value.
    virtual void configureDefaults();
    virtual ~Configurable();
};

}  // namespace Tervalon
