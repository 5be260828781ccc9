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
#include <utility>

namespace Tervalon {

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

// Adapters for parameters whose text is not simply their value. Each reads and writes
// itself; a list hands them to the visitor like any parameter.

/// An integer code written with the Enum marker (the names of its values live elsewhere).
template <class P>
struct EnumParameter {
    P& parameter;
    void read(const Properties& properties, const std::string& key) const;
    void write(Properties& properties, const std::string& key) const;
};

template <class P>
EnumParameter<P> asEnum(P& parameter) {
    return {parameter};
}

/// An enumeration kept as its plain integer code (type Int, no Enum marker); a code that
/// is read is taken only when `accepts(code)`, else the parameter keeps its value.
template <class P, class Accepts>
struct CodeParameter {
    P& parameter;
    Accepts accepts;
    void read(const Properties& properties, const std::string& key) const {
        int code = 0;
        if (properties.param(key, code) && accepts(code))
            ParameterTableDetail::Traits<P>::set(parameter, static_cast<ParameterValue<P>>(code));
    }
    void write(Properties& properties, const std::string& key) const {
        properties.setParam(key, static_cast<int>(ParameterTableDetail::Traits<std::remove_const_t<P>>::get(parameter)));
    }
};

template <class P, class Accepts>
CodeParameter<P, Accepts> asCode(P& parameter, Accepts accepts) {
    return {parameter, std::move(accepts)};
}

/// A parameter whose read value is taken only when `accepts(value)`; written as usual.
template <class P, class Accepts>
struct CheckedParameter {
    P& parameter;
    Accepts accepts;
    void read(const Properties& properties, const std::string& key) const {
        ParameterValue<P> value{};
        if (properties.param(key, value) && accepts(value)) ParameterTableDetail::Traits<P>::set(parameter, value);
    }
    void write(Properties& properties, const std::string& key) const;
};

template <class P, class Accepts>
CheckedParameter<P, Accepts> checked(P& parameter, Accepts accepts) {
    return {parameter, std::move(accepts)};
}

namespace ParameterTableDetail {

template <class P>
struct IsAdapter : std::false_type {};
template <class P>
struct IsAdapter<EnumParameter<P>> : std::true_type {};
template <class P, class A>
struct IsAdapter<CodeParameter<P, A>> : std::true_type {};
template <class P, class A>
struct IsAdapter<CheckedParameter<P, A>> : std::true_type {};

}  // namespace ParameterTableDetail

/// Reads the parameter `key` into `parameter` when present and readable as its type;
/// an absent or unreadable key leaves the parameter unchanged (and silent).
template <class P>
void readParameter(const Properties* properties, const std::string& key, P& parameter) {
    using Traits = ParameterTableDetail::Traits<P>;
    typename Traits::Value value{};
    if (properties && properties->param(key, value)) Traits::set(parameter, value);
}

/// Writes the parameter under `key`; enumerations carry the Enum marker, as does any
/// parameter when `markEnum` is set.
template <class P>
void writeParameter(Properties* properties, const std::string& key, const P& parameter, bool markEnum = false) {
    using Traits = ParameterTableDetail::Traits<P>;
    properties->setParam(key, Traits::get(parameter));
    if (markEnum || std::is_enum_v<typename Traits::Value>) properties->setParamType(key, Properties::Enum);
}

template <class P>
void EnumParameter<P>::read(const Properties& properties, const std::string& key) const {
    readParameter(&properties, key, parameter);
}
template <class P>
void EnumParameter<P>::write(Properties& properties, const std::string& key) const {
    writeParameter(&properties, key, static_cast<const std::remove_const_t<P>&>(parameter), true);
}
template <class P, class Accepts>
void CheckedParameter<P, Accepts>::write(Properties& properties, const std::string& key) const {
    writeParameter(&properties, key, static_cast<const std::remove_const_t<P>&>(parameter));
}

/// The visitor configure() hands to a parameter list.
struct ParameterReader {
    const Properties* properties;
    template <class P>
    void operator()(const std::string& key, P&& parameter) const {
        if constexpr (ParameterTableDetail::IsAdapter<std::decay_t<P>>::value)
            parameter.read(*properties, key);
        else
            readParameter(properties, key, parameter);
    }
};

/// The visitor configuration() hands to a parameter list.
struct ParameterWriter {
    Properties* properties;
    template <class P>
    void operator()(const std::string& key, const P& parameter) const {
        if constexpr (ParameterTableDetail::IsAdapter<P>::value)
            parameter.write(*properties, key);
        else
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
