#pragma once

#include "platform/core/Filesystem.h"

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Tervalon {

/// Text conversions behind Properties::setParam and Properties::param. A value is kept as
/// text: numbers in their shortest form that reads back to the same bits ("0.1", "-0",
/// "nan", "inf"), bools as "1"/"0", matrices row by row separated by blanks, lists of
/// strings as double-quoted items with backslash escapes.
namespace PropertiesDetail {

std::string formatDouble(double value);
std::string formatFloat(float value);
std::string formatInt(int64_t value);
std::string formatUnsigned(uint64_t value);
/// The parsers accept surrounding white space and nothing else besides the number.
bool parseDouble(std::string_view text, double& value);
bool parseFloat(std::string_view text, float& value);
bool parseInt(std::string_view text, int64_t& value);
bool parseUnsigned(std::string_view text, uint64_t& value);
bool parseBool(std::string_view text, bool& value);
std::vector<std::string_view> splitWords(std::string_view text);
std::string joinQuoted(const std::vector<std::string>& items);
bool splitQuoted(std::string_view text, std::vector<std::string>& items);

/// An Eigen expression (Matrix3d::Identity(), a block) rather than a matrix object.
template <class T>
constexpr bool isEigenExpression() {
    if constexpr (std::is_base_of_v<Eigen::DenseBase<T>, T>)
        return !std::is_same_v<T, typename T::PlainObject>;
    else
        return false;
}

template <class T, class Enable = void>
struct Converter;  // no conversion for this type: a compile error names it

template <>
struct Converter<bool> {
    static constexpr int type = 1;
    static std::string toText(bool v) { return v ? "1" : "0"; }
    static bool fromText(std::string_view t, bool& v) { return parseBool(t, v); }
};

template <class T>
struct Converter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr int type = 2;
    static std::string toText(T v) {
        if constexpr (std::is_signed_v<T>)
            return formatInt(static_cast<int64_t>(v));
        else
            return formatUnsigned(static_cast<uint64_t>(v));
    }
    static bool fromText(std::string_view t, T& v) {
        if constexpr (std::is_signed_v<T>) {
            int64_t x;
            if (!parseInt(t, x) || x < int64_t(std::numeric_limits<T>::min()) ||
                x > int64_t(std::numeric_limits<T>::max()))
                return false;
            v = static_cast<T>(x);
        } else {
            uint64_t x;
            if (!parseUnsigned(t, x) || x > uint64_t(std::numeric_limits<T>::max())) return false;
            v = static_cast<T>(x);
        }
        return true;
    }
};

template <>
struct Converter<double> {
    static constexpr int type = 3;
    static std::string toText(double v) { return formatDouble(v); }
    static bool fromText(std::string_view t, double& v) { return parseDouble(t, v); }
};

template <>
struct Converter<float> {
    static constexpr int type = 3;
    static std::string toText(float v) { return formatFloat(v); }
    static bool fromText(std::string_view t, float& v) { return parseFloat(t, v); }
};

/// Enumerations are kept as their integer value.
template <class T>
struct Converter<T, std::enable_if_t<std::is_enum_v<T>>> {
    using Int = std::underlying_type_t<T>;
    static constexpr int type = 2;
    static std::string toText(T v) { return Converter<Int>::toText(static_cast<Int>(v)); }
    static bool fromText(std::string_view t, T& v) {
        Int x;
        if (!Converter<Int>::fromText(t, x)) return false;
        v = static_cast<T>(x);
        return true;
    }
};

template <>
struct Converter<std::string> {
    static constexpr int type = 4;
    static std::string toText(const std::string& v) { return v; }
    static bool fromText(std::string_view t, std::string& v) {
        v.assign(t.data(), t.size());
        return true;
    }
};

template <>
struct Converter<Filesystem::Path> {
    static constexpr int type = 7;
    static std::string toText(const Filesystem::Path& v) { return v.str(); }
    static bool fromText(std::string_view t, Filesystem::Path& v) {
        v = Filesystem::Path(std::string(t));
        return true;
    }
};

/// Eigen matrices and vectors; fixed sizes, or dynamic-length vectors.
template <class S, int R, int C, int O, int MR, int MC>
struct Converter<Eigen::Matrix<S, R, C, O, MR, MC>> {
    using M = Eigen::Matrix<S, R, C, O, MR, MC>;
    static_assert(R != Eigen::Dynamic || C == 1, "only fixed-size matrices or column vectors");
    static_assert(C != Eigen::Dynamic, "only fixed-size matrices or column vectors");
    static constexpr int type = (R == 1 || C == 1) ? 5 : 6;
    static std::string toText(const M& m) {
        std::string out;
        for (Eigen::Index r = 0; r < m.rows(); ++r)
            for (Eigen::Index c = 0; c < m.cols(); ++c) {
                if (!out.empty()) out += ' ';
                out += Converter<S>::toText(m(r, c));
            }
        return out;
    }
    static bool fromText(std::string_view t, M& m) {
        const std::vector<std::string_view> words = splitWords(t);
        M result;
        if constexpr (R == Eigen::Dynamic)
            result.resize(Eigen::Index(words.size()), 1);
        else if (words.size() != size_t(R) * size_t(C))
            return false;
        size_t i = 0;
        for (Eigen::Index r = 0; r < result.rows(); ++r)
            for (Eigen::Index c = 0; c < result.cols(); ++c)
                if (!Converter<S>::fromText(words[i++], result(r, c))) return false;
        m = std::move(result);
        return true;
    }
};

template <class S>
struct Converter<std::vector<S>, std::enable_if_t<std::is_arithmetic_v<S> && !std::is_same_v<S, bool>>> {
    static constexpr int type = 5;
    static std::string toText(const std::vector<S>& v) {
        std::string out;
        for (const S& x : v) {
            if (!out.empty()) out += ' ';
            out += Converter<S>::toText(x);
        }
        return out;
    }
    static bool fromText(std::string_view t, std::vector<S>& v) {
        std::vector<S> result;
        for (std::string_view w : splitWords(t)) {
            S x;
            if (!Converter<S>::fromText(w, x)) return false;
            result.push_back(x);
        }
        v = std::move(result);
        return true;
    }
};

template <>
struct Converter<std::vector<std::string>> {
    static constexpr int type = 5;
    static std::string toText(const std::vector<std::string>& v) { return joinQuoted(v); }
    static bool fromText(std::string_view t, std::vector<std::string>& v) { return splitQuoted(t, v); }
};

}  // namespace PropertiesDetail

class Properties;

/// While one lives, the reads made on its thread whose text could not be taken as the type
/// asked, or whose value the setting refused, are noted. Configuring from a file keeps such a
/// value's setting as it was, which suits files written by other versions; a caller handing
/// settings over directly wants to hear of it. Every key and block name asked for is noted
/// too, so that the caller can tell which of the keys it handed over no setting knows.
class PropertiesReadWatch {
public:
    PropertiesReadWatch();
    ~PropertiesReadWatch();
    PropertiesReadWatch(const PropertiesReadWatch&) = delete;
    PropertiesReadWatch& operator=(const PropertiesReadWatch&) = delete;

    struct Unread {
        std::string key;
        std::string text;
        /// Read as its type, but not one of the values the setting takes (a code out of range).
        bool refused = false;
        /// What the setting takes, where the setting says (a count of values); else empty.
        std::string expected;
    };
    /// The parameters no read could take (a key read in vain and then read successfully as
    /// another type counts as read) and those whose value a setting refused, in the order
    /// first met.
    std::vector<Unread> unread() const;

    /// Whether `key` was asked for in `properties` (as a parameter or a block name), or all its
    /// parameters (all its blocks, for a `block`) were listed.
    bool asked(const Properties& properties, const std::string& key, bool block) const;
    /// The keys and block names asked for in `properties`, in the order first asked.
    std::vector<std::string> askedKeys(const Properties& properties) const;

    /// A parameter or block of a tree that no one asked for.
    struct Unasked {
        /// The names of the blocks that hold it, then its key.
        std::vector<std::string> path;
        bool block = false;
        /// The keys asked for beside it, in the block that holds it.
        std::vector<std::string> askedBeside;
    };
    /// The parameters and blocks of `tree` that were not asked for, in the tree's order; the
    /// blocks asked for are searched in turn, those not asked for are named as a whole.
    std::vector<Unasked> unasked(const Properties& tree) const;

    /// Called by every typed read.
    static void note(const Properties& properties, const std::string& key, const std::string& text, bool taken) {
        if (s_active) s_active->record(properties, key, text, taken);
    }
    /// Called by a setting that read `text` but does not take that value; `expected` says what
    /// it takes, where that helps (a count of values).
    static void noteRefused(const Properties& properties, const std::string& key, const std::string& text,
                            const std::string& expected = "") {
        if (s_active) s_active->recordRefused(properties, key, text, expected);
    }
    /// Called by every lookup of a parameter or a block by name.
    static void noteAsked(const Properties& properties, const std::string& key) {
        if (s_active) s_active->recordAsked(properties, key);
    }
    /// Called when every parameter (every block, for `blocks`) of `properties` is listed.
    static void noteListed(const Properties& properties, bool blocks) {
        if (s_active) s_active->recordListed(properties, blocks);
    }

private:
    void record(const Properties& properties, const std::string& key, const std::string& text, bool taken);
    void recordRefused(const Properties& properties, const std::string& key, const std::string& text,
                       const std::string& expected);
    void recordAsked(const Properties& properties, const std::string& key);
    void recordListed(const Properties& properties, bool blocks);
    void collectUnasked(const Properties& block, std::vector<std::string>& path, std::vector<Unasked>& found) const;

    struct Read {
        const Properties* properties;
        Unread parameter;
        bool taken;
    };
    std::vector<Read> m_reads;
    std::vector<std::pair<const Properties*, std::string>> m_asked;
    std::vector<std::pair<const Properties*, bool>> m_listed;  // with `blocks`
    PropertiesReadWatch* m_outer;
    static thread_local PropertiesReadWatch* s_active;
};

/// A tree of settings: a name, an ordered list of parameters (key, value text, type code,
/// attributes) and an ordered list of named sub-blocks whose names may repeat.
/// Copying copies the whole tree.
class Properties {
public:
    /// Type codes of parameters. setParam records the natural code of the value's type;
    /// setParamType overrides it.
    enum ParamType { Unknown = 0, Bool = 1, Int = 2, Double = 3, String = 4, Vector = 5, Matrix = 6, Path = 7, Enum = 8 };

    struct Param {
        std::string key;
        std::string value;
        int type = Unknown;
        std::vector<std::pair<std::string, std::string>> attributes;
    };

    Properties();
    explicit Properties(std::string name);
    Properties(const Properties& other);
    Properties(Properties&& other) noexcept;
    Properties& operator=(const Properties& other);
    Properties& operator=(Properties&& other) noexcept;
    ~Properties();

    const std::string& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }

    /// Creates the parameter or overwrites its value; an existing parameter keeps its
    /// position and attributes. A parameter marked Enum (or Path) stays so when it is
    /// overwritten with an integer (or a string).
    template <class T>
    void setParam(const std::string& key, const T& value) {
        if constexpr (std::is_convertible_v<const T&, std::string_view> &&
                      !std::is_same_v<T, Filesystem::Path>) {
            setParamText(key, std::string(std::string_view(value)), String);
        } else if constexpr (PropertiesDetail::isEigenExpression<T>()) {
            setParam(key, value.eval());  // an expression such as Matrix3d::Identity()
        } else {
            using C = PropertiesDetail::Converter<T>;
            setParamText(key, C::toText(value), C::type);
        }
    }

    /// Reads a parameter as T. False when it is missing or its text is not a T (for
    /// example "1.5" read as int, or a 3-vector read as a 4-vector); `value` is then untouched.
    template <class T>
    bool param(const std::string& key, T& value) const {
        const Param* p = findParam(key);
        if (!p) return false;
        T result{};
        const bool taken = PropertiesDetail::Converter<T>::fromText(p->value, result);
        PropertiesReadWatch::note(*this, key, p->value, taken);
        if (!taken) return false;
        value = std::move(result);
        return true;
    }

    /// The parameter as T, or `fallback` when param() reports failure.
    template <class T>
    T paramOrDefault(const std::string& key, const T& fallback) const {
        T value = fallback;
        return param(key, value) ? value : fallback;
    }
    /// A text fallback gives a std::string.
    std::string paramOrDefault(const std::string& key, const char* fallback) const {
        return paramOrDefault<std::string>(key, std::string(fallback));
    }

    /// Raw access: sets the value text and the type code as they are.
    void setParamText(const std::string& key, std::string text, int type);
    /// The value text, or nothing when the parameter is missing.
    std::optional<std::string> paramText(const std::string& key) const;

    /// Changes the type code of an existing parameter; ignored when it is missing.
    void setParamType(const std::string& key, int type);
    /// The type code, or -1 when the parameter is missing.
    int paramType(const std::string& key) const;

    bool hasParam(const std::string& key) const { return findParam(key) != nullptr; }
    bool removeParam(const std::string& key);
    std::vector<std::string> paramKeys() const;
    const std::vector<Param>& params() const {
        PropertiesReadWatch::noteListed(*this, false);
        return m_params;
    }

    std::optional<std::string> paramAttribute(const std::string& key, const std::string& attribute) const;
    /// Sets an attribute; a missing parameter is created with an empty value.
    void setParamAttribute(const std::string& key, const std::string& attribute, const std::string& value);

    /// The first sub-block of that name; when there is none, a new one if `create`, else null.
    Properties* subProperties(const std::string& name, bool create = false);
    const Properties* subProperties(const std::string& name) const;
    /// Appends a new sub-block, even when one of that name exists.
    Properties* addSubProperties(const std::string& name);
    /// Appends a copy of `block` (its name is kept).
    Properties* addSubProperties(const Properties& block);
    /// All sub-blocks in order, or all of one name when `name` is not empty.
    std::vector<Properties*> subPropertiesList(const std::string& name = "");
    std::vector<const Properties*> subPropertiesList(const std::string& name = "") const;
    /// Removes every sub-block of that name; false when there was none.
    bool removeSubProperties(const std::string& name);

    /// Removes all parameters and sub-blocks; the name stays.
    void clear();
    bool empty() const { return m_params.empty() && m_subProperties.empty(); }

    /// Deep comparison: names, parameters (values, types, attributes) and sub-blocks, in order.
    bool operator==(const Properties& other) const;
    bool operator!=(const Properties& other) const { return !(*this == other); }

private:
    const Param* findParam(const std::string& key) const;
    Param* findParam(const std::string& key);

    std::string m_name;
    std::vector<Param> m_params;
    std::vector<std::unique_ptr<Properties>> m_subProperties;
};

}  // namespace Tervalon
