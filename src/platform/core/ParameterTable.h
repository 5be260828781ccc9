#pragma once

// The one way a component reads and writes its parameters. A component lists its
// parameters once, as (key, parameter) pairs handed to a visitor:
//
//     template <class Self, class Visit>
//     void visitParameters(Self& self, Visit&& visit) {
//         visit("alpha", self.alpha);
//         visit("mode", self.m_mode);  // an enumeration: written with the Enum marker
//     }
//
// configure() walks the list with a ParameterReader and configuration() with a
// ParameterWriter (readParameters / writeParameters below), so the keys, their order and
// their types cannot drift apart between the two. A parameter is an ObservableParameter
// (assigned by its assignment rule, so listeners hear of a change) or a plain member.

#include "platform/core/ObservableParameter.h"
#include "platform/core/Properties.h"

#include <string>
#include <type_traits>

namespace Tervalon {

/// A parameter written with the Enum marker although its type is an integer (a code whose
/// values are named elsewhere). Reading and writing are otherwise those of the parameter.
template <class P>
struct EnumParameter {
    P& parameter;
};

template <class P>
EnumParameter<P> asEnum(P& parameter) {
    return {parameter};
}

namespace ParameterTableDetail {

template <class P>
struct Traits {
    using Value = P;
    static const Value& get(const P& p) { return p; }
    static void set(P& p, const Value& value) { p = value; }
};

template <class T>
struct Traits<ObservableParameter<T>> {
    using Value = T;
    static const Value& get(const ObservableParameter<T>& p) { return p.value(); }
    static void set(ObservableParameter<T>& p, const Value& value) { p = value; }
};

}  // namespace ParameterTableDetail

/// The value type of a parameter: T for ObservableParameter<T> and for a plain T.
template <class P>
using ParameterValue = typename ParameterTableDetail::Traits<std::remove_const_t<P>>::Value;

/// Reads the parameter `key` into `parameter` when present and readable as its type;
/// an absent or unreadable key leaves the parameter unchanged (and silent).
template <class P>
void readParameter(const Properties* properties, const std::string& key, P& parameter) {
    using Traits = ParameterTableDetail::Traits<P>;
    typename Traits::Value value{};
    if (properties && properties->param(key, value)) Traits::set(parameter, value);
}

template <class P>
void readParameter(const Properties* properties, const std::string& key, EnumParameter<P> parameter) {
    readParameter(properties, key, parameter.parameter);
}

/// Writes the parameter under `key`; enumerations (and parameters marked by asEnum) carry
/// the Enum marker.
template <class P>
void writeParameter(Properties* properties, const std::string& key, const P& parameter, bool markEnum = false) {
    using Traits = ParameterTableDetail::Traits<P>;
    properties->setParam(key, Traits::get(parameter));
    if (markEnum || std::is_enum_v<typename Traits::Value>) properties->setParamType(key, Properties::Enum);
}

template <class P>
void writeParameter(Properties* properties, const std::string& key, EnumParameter<P> parameter) {
    writeParameter(properties, key, static_cast<const std::remove_const_t<P>&>(parameter.parameter), true);
}

/// The visitor configure() hands to a parameter list.
struct ParameterReader {
    const Properties* properties;
    template <class P>
    void operator()(const std::string& key, P& parameter) const {
        readParameter(properties, key, parameter);
    }
    template <class P>
    void operator()(const std::string& key, EnumParameter<P> parameter) const {
        readParameter(properties, key, parameter);
    }
};

/// The visitor configuration() hands to a parameter list.
struct ParameterWriter {
    Properties* properties;
    template <class P>
    void operator()(const std::string& key, const P& parameter) const {
        writeParameter(properties, key, parameter);
    }
    template <class P>
    void operator()(const std::string& key, EnumParameter<P> parameter) const {
        writeParameter(properties, key, parameter);
    }
};

/// configure(): reads every listed parameter that `properties` holds; nothing for null.
template <class Self, class List>
void readParameters(const Properties* properties, Self& self, List&& list) {
    if (properties) list(self, ParameterReader{properties});
}

/// configuration(): writes every listed parameter in the list's order; nothing for null.
template <class Self, class List>
void writeParameters(Properties* properties, const Self& self, List&& list) {
    if (properties) list(self, ParameterWriter{properties});
}

}  // namespace Tervalon
