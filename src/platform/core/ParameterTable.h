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
#include "platform/core/String.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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
// itself (read(properties, key), write(properties, key)) and says so by the tag
// ParameterAdapterTag; a list hands them to the visitor like any parameter. A component
// with a parameter of its own shape defines its adapter beside its list.

/// A parameter kept as its integer code (an enumeration, or an int whose values are named
/// elsewhere): read as an int and taken only when `accepts(code)`, written as an int, with
/// the Enum marker when `markEnum` is set. A code refused is noted to a PropertiesReadWatch.
template <class P, class Accepts>
struct CodeParameter {
    using ParameterAdapterTag = void;
    P& parameter;
    Accepts accepts;
    bool markEnum;
    void read(const Properties& properties, const std::string& key) const {
        int code = 0;
        if (!properties.param(key, code)) return;
        if (accepts(code))
            ParameterTableDetail::Traits<P>::set(parameter, static_cast<ParameterValue<P>>(code));
        else
            PropertiesReadWatch::noteRefused(properties, key, properties.paramText(key).value_or(""));
    }
    void write(Properties& properties, const std::string& key) const {
        properties.setParam(key, static_cast<int>(ParameterTableDetail::Traits<std::remove_const_t<P>>::get(parameter)));
        if (markEnum) properties.setParamType(key, Properties::Enum);
    }
};

struct AnyCode {
    bool operator()(int) const { return true; }
};

/// An integer code written with the Enum marker; every code read is taken unless `accepts` refuses it.
template <class P, class Accepts = AnyCode>
CodeParameter<P, Accepts> asEnum(P& parameter, Accepts accepts = {}) {
    return {parameter, std::move(accepts), true};
}

/// An integer code written as a plain Int (no Enum marker); a code read is taken only when
/// `accepts(code)`.
template <class P, class Accepts = AnyCode>
CodeParameter<P, Accepts> asCode(P& parameter, Accepts accepts = {}) {
    return {parameter, std::move(accepts), false};
}

/// A parameter whose read value is taken only when `accepts(value)`; written as usual. A value
/// refused is noted to a PropertiesReadWatch.
template <class P, class Accepts>
struct CheckedParameter {
    using ParameterAdapterTag = void;
    P& parameter;
    Accepts accepts;
    void read(const Properties& properties, const std::string& key) const {
        ParameterValue<P> value{};
        if (!properties.param(key, value)) return;
        if (accepts(value))
            ParameterTableDetail::Traits<P>::set(parameter, value);
        else
            PropertiesReadWatch::noteRefused(properties, key, properties.paramText(key).value_or(""));
    }
    void write(Properties& properties, const std::string& key) const;
};

template <class P, class Accepts>
CheckedParameter<P, Accepts> checked(P& parameter, Accepts accepts) {
    return {parameter, std::move(accepts)};
}

/// A parameter written with another type code than its value's, such as a string that
/// names a file (Properties::Path); read as usual.
template <class P>
struct TypedParameter {
    using ParameterAdapterTag = void;
    P& parameter;
    int type;
    void read(const Properties& properties, const std::string& key) const;
    void write(Properties& properties, const std::string& key) const;
};

template <class P>
TypedParameter<P> withType(P& parameter, int type) {
    return {parameter, type};
}

/// The attribute of a parameter that lists the values it takes (ChoiceParameter).
inline constexpr const char* kChoicesAttribute = "values";

/// A string parameter that takes only one of `choices`: a value read that is not one of
/// them is handed to `refused` and the parameter kept; written with the attribute "values"
/// listing the choices, separated by ", ".
template <class P, class Refused>
struct ChoiceParameter {
    using ParameterAdapterTag = void;
    P& parameter;
    std::vector<std::string> choices;
    Refused refused;
    void read(const Properties& properties, const std::string& key) const;
    void write(Properties& properties, const std::string& key) const;
};

template <class P, class Refused>
ChoiceParameter<P, Refused> oneOf(P& parameter, std::vector<std::string> choices, Refused refused) {
    return {parameter, std::move(choices), std::move(refused)};
}

/// A parameter kept in a block of its own: the list's key names the block, and the
/// parameter (or adapter) is read and written in it under `key`. Nothing is read when the
/// block is absent.
template <class Inner>
struct BlockParameter {
    using ParameterAdapterTag = void;
    std::string key;
    Inner inner;  // a reference to a parameter, or an adapter
    void read(const Properties& properties, const std::string& block) const;
    void write(Properties& properties, const std::string& block) const;
    void noteAbsent(const Properties& properties, const std::string& block, std::vector<std::string>& absent) const;
};

template <class Inner>
BlockParameter<Inner> inBlock(std::string key, Inner&& inner) {
    return {std::move(key), std::forward<Inner>(inner)};
}

/// A configurable object (or an ObservableParameter of one) kept in a block of its own,
/// named by the list's key: read by its configure() when the block is present, written by
/// its configuration() into a fresh block that replaces any block of that name.
template <class P>
struct ConfigurableBlock {
    using ParameterAdapterTag = void;
    P& parameter;
    void read(const Properties& properties, const std::string& key) const;
    void write(Properties& properties, const std::string& key) const;
    void noteAbsent(const Properties& properties, const std::string& key, std::vector<std::string>& absent) const {
        if (!properties.subProperties(key)) absent.push_back(key);
    }
};

template <class P>
ConfigurableBlock<P> asBlock(P& parameter) {
    return {parameter};
}

/// A parameter that older files do not hold: when its key is absent and `older(properties)`
/// says the file is one of them, the parameter takes `value` (what those files meant);
/// otherwise it is read as `inner` reads it. Written as `inner` writes it.
template <class Inner, class Value, class Older>
struct OlderFileParameter {
    using ParameterAdapterTag = void;
    Inner inner;  // a reference to a parameter, or an adapter of one
    Value value;
    Older older;
    void read(const Properties& properties, const std::string& key) const;
    void write(Properties& properties, const std::string& key) const;
    void noteAbsent(const Properties& properties, const std::string& key, std::vector<std::string>& absent) const {
        if (!properties.hasParam(key) && !older(properties)) absent.push_back(key);
    }
};

template <class Inner, class Value, class Older>
OlderFileParameter<Inner, Value, Older> orInOlderFiles(Inner&& inner, Value value, Older older) {
    return {std::forward<Inner>(inner), std::move(value), std::move(older)};
}

namespace ParameterTableDetail {

template <class P, class = void>
struct IsAdapter : std::false_type {};
template <class P>
struct IsAdapter<P, typename P::ParameterAdapterTag> : std::true_type {};

/// Adapters whose presence in a tree is more than their key's (a block, a rule for older files).
template <class P, class = void>
struct NotesAbsence : std::false_type {};
template <class P>
struct NotesAbsence<P, std::void_t<decltype(std::declval<const P&>().noteAbsent(
                           std::declval<const Properties&>(), std::string(),
                           std::declval<std::vector<std::string>&>()))>> : std::true_type {};

/// The parameter an entry stands for: the entry itself, or the one its adapter holds.
template <class Entry>
auto& parameterOf(Entry& entry) {
    if constexpr (IsAdapter<std::remove_const_t<Entry>>::value)
        return entry.parameter;
    else
        return entry;
}

}  // namespace ParameterTableDetail

/// Reads the parameter `key` into `parameter` when present and readable as its type;
/// an absent or unreadable key leaves the parameter unchanged (and silent).
template <class P>
void readParameter(const Properties* properties, const std::string& key, P& parameter) {
    using Traits = ParameterTableDetail::Traits<P>;
    typename Traits::Value value{};
    if (properties && properties->param(key, value)) Traits::set(parameter, value);
}

/// Writes the parameter under `key`; enumerations carry the Enum marker.
template <class P>
void writeParameter(Properties* properties, const std::string& key, const P& parameter) {
    using Traits = ParameterTableDetail::Traits<P>;
    properties->setParam(key, Traits::get(parameter));
    if (std::is_enum_v<typename Traits::Value>) properties->setParamType(key, Properties::Enum);
}

template <class P, class Accepts>
void CheckedParameter<P, Accepts>::write(Properties& properties, const std::string& key) const {
    writeParameter(&properties, key, static_cast<const std::remove_const_t<P>&>(parameter));
}

template <class P>
void TypedParameter<P>::read(const Properties& properties, const std::string& key) const {
    readParameter(&properties, key, parameter);
}
template <class P>
void TypedParameter<P>::write(Properties& properties, const std::string& key) const {
    writeParameter(&properties, key, static_cast<const std::remove_const_t<P>&>(parameter));
    properties.setParamType(key, type);
}

template <class P, class Refused>
void ChoiceParameter<P, Refused>::read(const Properties& properties, const std::string& key) const {
    std::string value;
    if (!properties.param(key, value)) return;
    if (std::find(choices.begin(), choices.end(), value) == choices.end())
        refused(value);
    else
        ParameterTableDetail::Traits<P>::set(parameter, value);
}

template <class P, class Refused>
void ChoiceParameter<P, Refused>::write(Properties& properties, const std::string& key) const {
    writeParameter(&properties, key, static_cast<const std::remove_const_t<P>&>(parameter));
    properties.setParamAttribute(key, kChoicesAttribute, String::join(choices, ", "));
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

/// The visitor that lists the parameters a tree lacks (absentParameters below).
struct ParameterPresence {
    const Properties* properties;
    std::vector<std::string>* absent;
    template <class P>
    void operator()(const std::string& key, P&& parameter) const {
        if constexpr (ParameterTableDetail::NotesAbsence<std::decay_t<P>>::value)
            parameter.noteAbsent(*properties, key, *absent);
        else if (!properties->hasParam(key))
            absent->push_back(key);
    }
};

template <class Inner>
void BlockParameter<Inner>::noteAbsent(const Properties& properties, const std::string& block,
                                       std::vector<std::string>& absent) const {
    const Properties* values = properties.subProperties(block);
    if (!values) {
        absent.push_back(block);
        return;
    }
    std::vector<std::string> inside;
    ParameterPresence{values, &inside}(key, inner);
    for (const std::string& name : inside) absent.push_back(block + "/" + name);
}

template <class Inner>
void BlockParameter<Inner>::read(const Properties& properties, const std::string& block) const {
    if (const Properties* values = properties.subProperties(block)) ParameterReader{values}(key, inner);
}

template <class Inner>
void BlockParameter<Inner>::write(Properties& properties, const std::string& block) const {
    ParameterWriter{properties.subProperties(block, true)}(key, inner);
}

template <class P>
void ConfigurableBlock<P>::read(const Properties& properties, const std::string& key) const {
    const Properties* block = properties.subProperties(key);
    if (!block) return;
    using Value = ParameterValue<P>;
    if constexpr (std::is_same_v<Value, std::remove_const_t<P>>) {
        parameter.configure(block);
    } else {
        // An observable parameter is assigned as a whole, so that its listeners hear of it.
        Value value = ParameterTableDetail::Traits<P>::get(parameter);
        value.configure(block);
        ParameterTableDetail::Traits<P>::set(parameter, value);
    }
}

template <class P>
void ConfigurableBlock<P>::write(Properties& properties, const std::string& key) const {
    properties.removeSubProperties(key);
    ParameterTableDetail::Traits<std::remove_const_t<P>>::get(parameter).configuration(properties.addSubProperties(key));
}

template <class Inner, class Value, class Older>
void OlderFileParameter<Inner, Value, Older>::read(const Properties& properties, const std::string& key) const {
    if (!properties.hasParam(key) && older(properties)) {
        auto& parameter = ParameterTableDetail::parameterOf(inner);
        using P = std::remove_reference_t<decltype(parameter)>;
        ParameterTableDetail::Traits<P>::set(parameter, static_cast<ParameterValue<P>>(value));
    } else
        ParameterReader{&properties}(key, inner);
}

template <class Inner, class Value, class Older>
void OlderFileParameter<Inner, Value, Older>::write(Properties& properties, const std::string& key) const {
    ParameterWriter{&properties}(key, inner);
}

/// The Python name of a configuration key, in snake case: "disp12MaxDiff" ->
/// "disp12_max_diff", "applyDenseNMS" -> "apply_dense_nms", "P1" -> "p1".
inline std::string snakeCaseKey(const std::string& key) {
    std::string result;
    for (size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const char before = i > 0 ? key[i - 1] : '\0';
        const bool upper = c >= 'A' && c <= 'Z';
        if (upper && ((before >= 'a' && before <= 'z') || (before >= '0' && before <= '9'))) result += '_';
        result += upper ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return result;
}

/// configure(): reads every listed parameter that `properties` holds; nothing for null.
template <class Self, class List>
void readParameters(const Properties* properties, Self& self, List&& list) {
    if (properties) list(self, ParameterReader{properties});
}

/// The keys of the listed parameters that `properties` lacks although configuration() writes
/// them (a block's parameter as "block/key"), in the list's order: configure() would leave
/// them unchanged. A parameter that older files do not hold counts only when the tree is not
/// one of them. For readers of stored trees, which must not take a damaged name for a default.
template <class Self, class List>
std::vector<std::string> absentParameters(const Properties& properties, Self& self, List&& list) {
    std::vector<std::string> absent;
    list(self, ParameterPresence{&properties, &absent});
    return absent;
}

/// configuration(): writes every listed parameter in the list's order; nothing for null.
template <class Self, class List>
void writeParameters(Properties* properties, const Self& self, List&& list) {
    if (properties) list(self, ParameterWriter{properties});
}

}  // namespace Tervalon
