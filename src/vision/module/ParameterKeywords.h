#pragma once

// The constructor keywords and properties of a bound class whose settings are parameters
// (ObservableParameter members) listed in its parameter list, the (key, parameter) pairs
// configure() and configuration() walk (core/ParameterTable.h). A binding names each
// setting once, by its member, with its text; the keyword and property names come from the
// keys of the list, the defaults from a default-constructed object, and the constructor's
// docstring from the texts in order, so none of them can drift from the configuration.
//
//     const auto keywords = std::make_tuple(keyword(&M::p_norm, kNormDoc),
//                                           keyword(&M::p_windowSize, kWindowDoc));
//     defineParameterConstructor<M>(cls, kTemplate, keywords, ParameterListOf<M>());
//     defineParameterProperties<M>(cls, keywords, ParameterListOf<M>());

#include "platform/bindings/Dedent.h"
#include "platform/core/ObservableParameter.h"
#include "platform/core/ParameterTable.h"

#include <fmt/args.h>
#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Tervalon::VisionPython {

/// The parameter list of D (its static visitParameters) as a value.
template <class D>
struct ParameterListOf {
    template <class Self, class Visit>
    void operator()(Self& self, Visit&& visit) const {
        D::visitParameters(self, std::forward<Visit>(visit));
    }
};

/// How a constructor keyword is named. By default it is the parameter's key in snake case
/// (the property's name too). Older keywords keep a name of their own or the key as
/// written.
struct KeywordName {
    const char* own = nullptr;
    bool asKey = false;
};

/// The keyword is the configuration key unchanged (camel case).
inline constexpr KeywordName kKeywordIsKey{nullptr, true};

template <class Member>
struct ParameterKeywordTraits;
template <class Owner, class V>
struct ParameterKeywordTraits<ObservableParameter<V> Owner::*> {
    using Value = V;
};

/// One setting of a bound class: the parameter, its text (the property's docstring and the
/// constructor's docstring field), how its keyword is named, and an optional check that
/// refuses a value (by throwing) before the constructor or the property assigns it.
template <class Member>
struct ParameterKeyword {
    using Value = typename ParameterKeywordTraits<Member>::Value;
    Member member;
    const char* doc;
    KeywordName name;
    void (*check)(const Value&) = nullptr;
    /// The property's name where it is not the key in snake case.
    const char* property = nullptr;

    ParameterKeyword withProperty(const char* propertyName) const {
        ParameterKeyword entry = *this;
        entry.property = propertyName;
        return entry;
    }
};

template <class Member>
ParameterKeyword<Member> keyword(Member member, const char* doc, KeywordName name = {}) {
    return {member, doc, name, nullptr, nullptr};
}

template <class Member>
ParameterKeyword<Member> keyword(Member member, const char* doc, const char* ownName) {
    return {member, doc, KeywordName{ownName, false}, nullptr, nullptr};
}

template <class Member>
ParameterKeyword<Member> checkedKeyword(Member member, const char* doc,
                                        void (*check)(const typename ParameterKeyword<Member>::Value&)) {
    return {member, doc, KeywordName{}, check, nullptr};
}

namespace ParameterKeywordDetail {

template <class Entry, class = void>
struct HoldsParameter : std::false_type {};
template <class Entry>
struct HoldsParameter<Entry, std::void_t<decltype(std::declval<const Entry&>().parameter)>> : std::true_type {};

/// The address of the parameter a list entry stands for: the entry, or the parameter an
/// adapter (asEnum, checked, withType...) holds.
template <class Entry>
const void* addressOf(const Entry& entry) {
    if constexpr (ParameterTableDetail::IsAdapter<Entry>::value && HoldsParameter<Entry>::value)
        return &entry.parameter;
    else
        return &entry;
}

/// The key under which `list` holds `parameter` of `probe`; empty when it does not.
template <class D, class Parameter, class List>
std::string keyIn(const D& probe, const Parameter& parameter, const List& list) {
    std::string key;
    list(probe, [&](const std::string& k, const auto& p) {
        if (addressOf(p) == static_cast<const void*>(&parameter)) key = k;
    });
    return key;
}

/// The key of `parameter` in the first of `lists` that holds it.
template <class D, class Parameter, class... Lists>
std::string keyOf(const D& probe, const Parameter& parameter, const Lists&... lists) {
    std::string key;
    ((key.empty() ? void(key = keyIn(probe, parameter, lists)) : void()), ...);
    if (key.empty()) throw std::logic_error("a bound setting is missing from its parameter list");
    return key;
}

template <class D, class Member, class... Lists>
std::string keywordOf(const D& probe, const ParameterKeyword<Member>& entry, const Lists&... lists) {
    if (entry.name.own) return entry.name.own;
    const std::string key = keyOf(probe, probe.*(entry.member), lists...);
    return entry.name.asKey ? key : snakeCaseKey(key);
}

/// Makes the object in the holder its class keeps it in (a shared or a unique pointer).
template <class D, class Holder>
Holder makeHeld() {
    if constexpr (std::is_same_v<Holder, std::shared_ptr<D>>)
        return std::make_shared<D>();
    else
        return Holder(new D());
}

template <class D, class Holder, class... Members, size_t... I>
auto factory(const std::tuple<ParameterKeyword<Members>...>& keywords, std::index_sequence<I...>) {
    return pybind11::init([keywords](typename ParameterKeyword<Members>::Value... values) {
        const auto check = [](const auto& entry, const auto& value) {
            if (entry.check) entry.check(value);
        };
        (check(std::get<I>(keywords), values), ...);
        Holder object = makeHeld<D, Holder>();
        ((object.get()->*(std::get<I>(keywords).member) = values), ...);
        return object;
    });
}

template <class D, bool KeywordOnlyAfterFirst, class Class, class... Members, class... Lists, size_t... I,
          size_t... Rest>
void defineConstructor(Class& cls, const char* docTemplate, const std::tuple<ParameterKeyword<Members>...>& keywords,
                       std::index_sequence<I...> all, std::index_sequence<Rest...>, const Lists&... lists) {
    const D defaults;
    const std::array<std::string, sizeof...(I)> names{keywordOf(defaults, std::get<I>(keywords), lists...)...};
    fmt::dynamic_format_arg_store<fmt::format_context> texts;
    (texts.push_back(std::get<I>(keywords).doc), ...);
    const std::string doc = PyBridgeTools::dedent(fmt::vformat(docTemplate, texts), true);
    const auto argument = [&](auto index) {
        constexpr size_t i = decltype(index)::value;
        return pybind11::arg(names[i].c_str()) = (defaults.*(std::get<i>(keywords).member)).value();
    };
    auto init = factory<D, typename Class::holder_type>(keywords, all);
    if constexpr (KeywordOnlyAfterFirst)
        cls.def(std::move(init), argument(std::integral_constant<size_t, 0>()), pybind11::kw_only(),
                argument(std::integral_constant<size_t, Rest + 1>())..., doc.c_str());
    else
        cls.def(std::move(init), argument(std::integral_constant<size_t, I>())..., doc.c_str());
}

}  // namespace ParameterKeywordDetail

/// The configuration key of the member `member` of D: its key in D's list. A function
/// binding that hands its arguments to an algorithm through the algorithm's configuration
/// names each by its member and takes the key (and the keyword, parameterKeyword) from here.
template <class D, class Parameter, class List = ParameterListOf<D>>
std::string parameterKey(const D& probe, Parameter D::*member, const List& list = {}) {
    return ParameterKeywordDetail::keyOf(probe, probe.*member, list);
}

/// The configuration key of `parameter`, a setting of `probe` reached by a getter that
/// returns it by reference: its key in D's list. For classes that keep their settings
/// behind getters and setters.
template <class D, class Parameter, class List = ParameterListOf<D>>
std::string parameterKeyOf(const D& probe, const Parameter& parameter, const List& list = {}) {
    return ParameterKeywordDetail::keyOf(probe, parameter, list);
}

/// The Python keyword of that setting: its key in snake case.
template <class D, class Parameter, class List = ParameterListOf<D>>
std::string parameterKeywordOf(const D& probe, const Parameter& parameter, const List& list = {}) {
    return snakeCaseKey(parameterKeyOf(probe, parameter, list));
}

/// The Python keyword of the member `member` of D: its key in snake case.
template <class D, class Parameter, class List = ParameterListOf<D>>
std::string parameterKeyword(const D& probe, Parameter D::*member, const List& list = {}) {
    return snakeCaseKey(parameterKey(probe, member, list));
}

/// The constructor of D: one keyword per entry, in order, each defaulting to a default D's
/// value; with KeywordOnlyAfterFirst every keyword after the first is keyword-only. Its
/// docstring is `docTemplate` with the entries' texts in order. Keyword names come from
/// the first of `lists` that holds the parameter.
template <class D, bool KeywordOnlyAfterFirst = false, class Class, class... Members, class... Lists>
void defineParameterConstructor(Class& cls, const char* docTemplate,
                                const std::tuple<ParameterKeyword<Members>...>& keywords, const Lists&... lists) {
    static_assert(sizeof...(Members) > 0 && sizeof...(Lists) > 0);
    ParameterKeywordDetail::defineConstructor<D, KeywordOnlyAfterFirst>(
        cls, docTemplate, keywords, std::index_sequence_for<Members...>(),
        std::make_index_sequence<sizeof...(Members) - 1>(), lists...);
}

/// A property for each entry that `list` holds (the others belong to a base's class), named
/// by its key in snake case unless the entry names it: it reads the value and assigns by the
/// parameter's rule, after the entry's check. `Probe` is a default-constructible class that
/// has the parameters.
template <class Probe, class Class, class... Members, class List>
void defineParameterProperties(Class& cls, const std::tuple<ParameterKeyword<Members>...>& keywords,
                               const List& list) {
    // The accessors take the bound class itself: the parameter may belong to a base that
    // has no Python class of its own.
    using Self = typename Class::type;
    const Probe probe;
    const auto define = [&](const auto& entry) {
        using Value = typename std::decay_t<decltype(entry)>::Value;
        const std::string key = ParameterKeywordDetail::keyIn(probe, probe.*(entry.member), list);
        if (key.empty()) return;
        const std::string name = entry.property ? std::string(entry.property) : snakeCaseKey(key);
        const auto member = entry.member;
        const auto check = entry.check;
        cls.def_property(
            name.c_str(), [member](const Self& self) { return (self.*member).value(); },
            [member, check](Self& self, const Value& value) {
                if (check) check(value);
                self.*member = value;
            },
            PyBridgeTools::dedent(entry.doc, true).c_str());
    };
    std::apply([&](const auto&... entries) { (define(entries), ...); }, keywords);
}

}  // namespace Tervalon::VisionPython
