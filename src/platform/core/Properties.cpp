/*
 * Holds a tree of named blocks, each with an ordered list of keyed text parameters (each carrying
 * a type code and name/value attributes) and sub-blocks it owns. Typed values are stored as text:
 * PropertiesDetail turns numbers, booleans and quoted word lists into text and back, and refuses
 * text it cannot read completely. The const lookups report each key or listing to the innermost
 * PropertiesReadWatch on the thread through noteAsked and noteListed. That watch can then give
 * back the reads that were never taken or were refused, and the parts of a tree that nothing asked
 * for.
 */
#include "platform/core/Properties.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace Tervalon {

// The innermost watch on this thread. The constructor pushes itself and the destructor restores
// the outer watch, so watches must end in the reverse order they began, as nested scopes do.
thread_local PropertiesReadWatch* PropertiesReadWatch::s_active = nullptr;

PropertiesReadWatch::PropertiesReadWatch() : m_outer(s_active) { s_active = this; }

PropertiesReadWatch::~PropertiesReadWatch() { s_active = m_outer; }

// Keeps one entry per block and key. The text is kept from the first read, and `taken` is ORed, so
// a key taken by any read stays taken.
void PropertiesReadWatch::record(const Properties& properties, const std::string& key, const std::string& text,
                                 bool taken) {
    for (Read& read : m_reads)
        if (read.properties == &properties && read.parameter.key == key) {
            read.taken = read.taken || taken;
            return;
        }
    m_reads.push_back({&properties, {key, text, false, {}}, taken});
}

// A refusal marks the entry and keeps the latest expected form. A new entry counts as taken, but
// unread() still reports it because it was refused.
void PropertiesReadWatch::recordRefused(const Properties& properties, const std::string& key,
                                        const std::string& text, const std::string& expected) {
    for (Read& read : m_reads)
        if (read.properties == &properties && read.parameter.key == key) {
            read.parameter.refused = true;
            read.parameter.expected = expected;
            return;
        }
    m_reads.push_back({&properties, {key, text, true, expected}, true});
}

void PropertiesReadWatch::recordAsked(const Properties& properties, const std::string& key) {
    for (const auto& [where, name] : m_asked)
        if (where == &properties && name == key) return;
    m_asked.emplace_back(&properties, key);
}

// `blocks` is false for a listing of the parameter keys and true for a listing of the sub-blocks.
void PropertiesReadWatch::recordListed(const Properties& properties, bool blocks) {
    const std::pair<const Properties*, bool> listing(&properties, blocks);
    if (std::find(m_listed.begin(), m_listed.end(), listing) == m_listed.end()) m_listed.push_back(listing);
}

// Example: a key read twice, once without taking it and once taking it, is not reported. A refused
// key is always reported.
std::vector<PropertiesReadWatch::Unread> PropertiesReadWatch::unread() const {
    std::vector<Unread> result;
    for (const Read& read : m_reads)
        if (!read.taken || read.parameter.refused) result.push_back(read.parameter);
    return result;
}

// Listing a block's parameters (or sub-blocks) counts as asking for every key of that kind, so
// nothing from such a listing is reported as unasked.
bool PropertiesReadWatch::asked(const Properties& properties, const std::string& key, bool block) const {
    const std::pair<const Properties*, bool> listing(&properties, block);
    if (std::find(m_listed.begin(), m_listed.end(), listing) != m_listed.end()) return true;
    for (const auto& [where, name] : m_asked)
        if (where == &properties && name == key) return true;
    return false;
}

std::vector<std::string> PropertiesReadWatch::askedKeys(const Properties& properties) const {
    std::vector<std::string> keys;
    for (const auto& [where, name] : m_asked)
        if (where == &properties) keys.push_back(name);
    return keys;
}

std::vector<PropertiesReadWatch::Unasked> PropertiesReadWatch::unasked(const Properties& tree) const {
    // Listing the tree here is no reading of it: no watch notes it.
    PropertiesReadWatch* const active = s_active;
    s_active = nullptr;
    std::vector<Unasked> found;
    std::vector<std::string> path;
    collectUnasked(tree, path, found);
    s_active = active;
    return found;
}

// Walks depth-first, building the path as it goes. An unasked sub-block is reported once as a
// block and is not entered. Each entry carries the keys that were asked of its enclosing block.
// Example: if "a" was asked but its parameter "x" was not, the entry has path {"a","x"} with
// isBlock false.
void PropertiesReadWatch::collectUnasked(const Properties& block, std::vector<std::string>& path,
                                         std::vector<Unasked>& found) const {
    const auto add = [&](const std::string& key, bool isBlock) {
        Unasked entry{path, isBlock, askedKeys(block)};
        entry.path.push_back(key);
        found.push_back(std::move(entry));
    };
    for (const Properties::Param& param : block.params())
        if (!asked(block, param.key, false)) add(param.key, false);
    for (const Properties* sub : block.subPropertiesList()) {
        if (!asked(block, sub->name(), true)) {
            add(sub->name(), true);
            continue;
        }
        path.push_back(sub->name());
        collectUnasked(*sub, path, found);
        path.pop_back();
    }
}

namespace PropertiesDetail {

namespace {

// Returns an empty view when the text is all whitespace. Example: "  12 \n" gives "12".
std::string_view stripSpace(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// The whole stripped text must be consumed, and `value` is written only on success. Example:
// "12abc" fails because parsing stops before the end.
template <class T>
bool parseWhole(std::string_view text, T& value) {
    text = stripSpace(text);
    if (text.empty()) return false;
    // from_chars rejects a leading '+', which other writers may produce.
    if (text.front() == '+' && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
    T result{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    value = result;
    return true;
}

}  // namespace

// fmt's default presentation is the shortest text that reads back to the same value.
std::string formatDouble(double value) { return fmt::format("{}", value); }
std::string formatFloat(float value) { return fmt::format("{}", value); }
// Integers are formatted in plain decimal, which parseInt and parseUnsigned read back exactly.
std::string formatInt(int64_t value) { return std::to_string(value); }
std::string formatUnsigned(uint64_t value) { return std::to_string(value); }

bool parseDouble(std::string_view text, double& value) { return parseWhole(text, value); }
bool parseFloat(std::string_view text, float& value) { return parseWhole(text, value); }
bool parseInt(std::string_view text, int64_t& value) { return parseWhole(text, value); }

bool parseUnsigned(std::string_view text, uint64_t& value) {
    // Text that starts with '-' after leading whitespace is refused before any parsing.
    if (stripSpace(text).substr(0, 1) == "-") return false;
    return parseWhole(text, value);
}

// Only these six spellings are accepted. "TRUE" or "yes" fail and leave `value` unchanged.
bool parseBool(std::string_view text, bool& value) {
    text = stripSpace(text);
    if (text == "1" || text == "true" || text == "True") {
        value = true;
        return true;
    }
    if (text == "0" || text == "false" || text == "False") {
        value = false;
        return true;
    }
    return false;
}

// The words are views into `text`, so `text` must outlive them. Empty or all-space text gives no
// words.
std::vector<std::string_view> splitWords(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    std::vector<std::string_view> words;
    size_t pos = text.find_first_not_of(space);
    while (pos != std::string_view::npos) {
        const size_t end = text.find_first_of(space, pos);
        words.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        pos = end == std::string_view::npos ? end : text.find_first_not_of(space, end);
    }
    return words;
}

// Quotes every item and escapes '"' and '\\'. Example: {a b, x"y} becomes "a b" "x\"y". An empty
// item becomes "", and an empty list becomes an empty string.
std::string joinQuoted(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ' ';
        out += '"';
        for (char c : item) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

// Reads joinQuoted's form back, and also accepts bare words. On failure `items` is left unchanged.
// A backslash escapes whatever char follows it. Its space set omits \f and \v, unlike stripSpace.
bool splitQuoted(std::string_view text, std::vector<std::string>& items) {
    std::vector<std::string> result;
    size_t i = 0;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (true) {
        while (i < text.size() && isSpace(text[i])) ++i;
        if (i == text.size()) break;
        if (text[i] != '"') {
            // Unquoted words, as a hand-written file might have them.
            const size_t start = i;
            while (i < text.size() && !isSpace(text[i])) {
                // A quote inside a bare word makes the text unreadable.
                if (text[i] == '"') return false;
                ++i;
            }
            result.emplace_back(text.substr(start, i - start));
            continue;
        }
        ++i;
        std::string item;
        bool closed = false;
        while (i < text.size()) {
            const char c = text[i++];
            if (c == '\\') {
                if (i == text.size()) return false;
                item += text[i++];
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                item += c;
            }
        }
        // A closing quote must be followed by a space or the end of the text. Example: "a"b fails,
        // while "a b" c gives {"a b", "c"}.
        if (!closed || (i < text.size() && !isSpace(text[i]))) return false;
        result.push_back(std::move(item));
    }
    items = std::move(result);
    return true;
}

}  // namespace PropertiesDetail

Properties::Properties() = default;
Properties::Properties(std::string name) : m_name(std::move(name)) {}

// Deep copy: every sub-block is copied into a new block, so no block is shared with `other`.
Properties::Properties(const Properties& other) : m_name(other.m_name), m_params(other.m_params) {
    m_subProperties.reserve(other.m_subProperties.size());
    for (const auto& sub : other.m_subProperties) m_subProperties.push_back(std::make_unique<Properties>(*sub));
}

Properties::Properties(Properties&& other) noexcept = default;

// Copying first and then moving keeps this safe when `other` is one of our own sub-blocks, which
// the move would otherwise free before it had been read.
Properties& Properties::operator=(const Properties& other) {
    if (&other != this) {
        Properties copy(other);  // other may be one of our own sub-blocks
        *this = std::move(copy);
    }
    return *this;
}

Properties& Properties::operator=(Properties&& other) noexcept {
    if (&other != this) {
        // Keep the old tree until the assignment is done: `other` may live inside it.
        std::vector<std::unique_ptr<Properties>> old = std::move(m_subProperties);
        m_name = std::move(other.m_name);
        m_params = std::move(other.m_params);
        // `old` is destroyed when this scope ends, after `other`'s members have been moved out.
        m_subProperties = std::move(other.m_subProperties);
    }
    return *this;
}

Properties::~Properties() = default;

// Returns the first match by linear search. The key is noted as asked even when it is absent.
const Properties::Param* Properties::findParam(const std::string& key) const {
    PropertiesReadWatch::noteAsked(*this, key);
    for (const Param& p : m_params)
        if (p.key == key) return &p;
    return nullptr;
}

// Calls through the const version, so the setters that look up a key also note it as asked.
Properties::Param* Properties::findParam(const std::string& key) {
    return const_cast<Param*>(static_cast<const Properties*>(this)->findParam(key));
}

void Properties::setParamText(const std::string& key, std::string text, int type) {
    if (Param* p = findParam(key)) {
        p->value = std::move(text);
        // A refined type survives an overwrite with a value of its base type.
        const bool keepRefined = (p->type == Enum && type == Int) || (p->type == Path && type == String);
        if (!keepRefined) p->type = type;
        return;
    }
    // New parameters are appended, so insertion order is kept. operator== depends on this order.
    m_params.push_back(Param{key, std::move(text), type, {}});
}

std::optional<std::string> Properties::paramText(const std::string& key) const {
    if (const Param* p = findParam(key)) return p->value;
    return std::nullopt;
}

void Properties::setParamType(const std::string& key, int type) {
    if (Param* p = findParam(key)) p->type = type;
}

int Properties::paramType(const std::string& key) const {
    const Param* p = findParam(key);
    // -1 marks a missing key.
    return p ? p->type : -1;
}

// Removes only the first parameter with this key. It notes nothing to the watch.
bool Properties::removeParam(const std::string& key) {
    const auto it = std::find_if(m_params.begin(), m_params.end(), [&](const Param& p) { return p.key == key; });
    if (it == m_params.end()) return false;
    m_params.erase(it);
    return true;
}

std::vector<std::string> Properties::paramKeys() const {
    // Listing the keys counts as asking for every parameter of this block.
    PropertiesReadWatch::noteListed(*this, false);
    std::vector<std::string> keys;
    keys.reserve(m_params.size());
    for (const Param& p : m_params) keys.push_back(p.key);
    return keys;
}

std::optional<std::string> Properties::paramAttribute(const std::string& key, const std::string& attribute) const {
    if (const Param* p = findParam(key))
        for (const auto& [name, value] : p->attributes)
            if (name == attribute) return value;
    return std::nullopt;
}

void Properties::setParamAttribute(const std::string& key, const std::string& attribute, const std::string& value) {
    Param* p = findParam(key);
    if (!p) {
        // Setting an attribute on a missing key creates the parameter with empty text and type
        // Unknown.
        m_params.push_back(Param{key, std::string(), Unknown, {}});
        p = &m_params.back();
    }
    for (auto& [name, old] : p->attributes)
        if (name == attribute) {
            old = value;
            return;
        }
    p->attributes.emplace_back(attribute, value);
}

// The non-const lookup notes nothing to the watch. With `create`, a missing name is appended as a
// new empty block.
Properties* Properties::subProperties(const std::string& name, bool create) {
    for (const auto& sub : m_subProperties)
        if (sub->name() == name) return sub.get();
    return create ? addSubProperties(name) : nullptr;
}

const Properties* Properties::subProperties(const std::string& name) const {
    PropertiesReadWatch::noteAsked(*this, name);
    for (const auto& sub : m_subProperties)
        if (sub->name() == name) return sub.get();
    return nullptr;
}

// Always appends, even when the name already exists, so names may repeat and lookups find the
// first one. Pointers stay valid as the list grows, since each block is held by unique_ptr.
Properties* Properties::addSubProperties(const std::string& name) {
    m_subProperties.push_back(std::make_unique<Properties>(name));
    return m_subProperties.back().get();
}

Properties* Properties::addSubProperties(const Properties& block) {
    m_subProperties.push_back(std::make_unique<Properties>(block));
    return m_subProperties.back().get();
}

// An empty name selects every sub-block.
std::vector<Properties*> Properties::subPropertiesList(const std::string& name) {
    std::vector<Properties*> list;
    for (const auto& sub : m_subProperties)
        if (name.empty() || sub->name() == name) list.push_back(sub.get());
    return list;
}

std::vector<const Properties*> Properties::subPropertiesList(const std::string& name) const {
    // A full listing counts as asking for every sub-block, while a listing by name asks only for
    // that name.
    if (name.empty())
        PropertiesReadWatch::noteListed(*this, true);
    else
        PropertiesReadWatch::noteAsked(*this, name);
    std::vector<const Properties*> list;
    for (const auto& sub : m_subProperties)
        if (name.empty() || sub->name() == name) list.push_back(sub.get());
    return list;
}

// Removes every block with this name, which frees them, so pointers to them dangle afterwards.
bool Properties::removeSubProperties(const std::string& name) {
    const size_t before = m_subProperties.size();
    m_subProperties.erase(std::remove_if(m_subProperties.begin(), m_subProperties.end(),
                                         [&](const auto& sub) { return sub->name() == name; }),
                          m_subProperties.end());
    return m_subProperties.size() != before;
}

// The block's name is kept.
void Properties::clear() {
    m_params.clear();
    m_subProperties.clear();
}

// Equality depends on order: the same parameters or sub-blocks in a different order compare
// unequal.
bool Properties::operator==(const Properties& other) const {
    if (m_name != other.m_name || m_params.size() != other.m_params.size() ||
        m_subProperties.size() != other.m_subProperties.size())
        return false;
    for (size_t i = 0; i < m_params.size(); ++i) {
        const Param& a = m_params[i];
        const Param& b = other.m_params[i];
        if (a.key != b.key || a.value != b.value || a.type != b.type || a.attributes != b.attributes) return false;
    }
    for (size_t i = 0; i < m_subProperties.size(); ++i)
        if (!(*m_subProperties[i] == *other.m_subProperties[i])) return false;
    return true;
}

}  // namespace Tervalon
