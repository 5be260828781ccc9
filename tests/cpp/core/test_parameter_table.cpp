/*
 * Tests the parameter-table helpers, where one generic lambda lists named members and drives
 * writing into a Properties tree, reading back from it and finding the entries a tree lacks. Key
 * order, key type and Enum markers come from the list order and the wrapper around each member.
 * Most tests write a tree, copy it once per case, change the copy, read it into a fresh object and
 * compare members. A PropertiesReadWatch that is alive during a read collects unreadable or
 * refused values and the keys no parameter asked for.
 */
#include "platform/core/ParameterTable.h"

#include "platform/core/Configurable.h"

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace Tervalon;

namespace {

// The explicit codes are the text the tests expect: Mode::Second is written as "1", and the legacy
// check accepts codes 0 to 2.
enum class Mode { First = 0, Second = 1, Third = 2 };

// A component as the algorithms have them: observable parameters and plain members, an
// enumeration and an integer code that is written as an enumeration.
struct Component {
    ObservableParameter<int> count{3};
    ObservableParameter<double> scale{0.5};
    ObservableParameter<Mode> mode{Mode::Second};
    ObservableParameter<std::string> name{"left"};
    ObservableParameter<Eigen::Vector3d> offset{Eigen::Vector3d(1.0, 2.0, 3.0)};
    int kernel = 1;  // a code of another class's enumeration
    bool verbose = false;
    ObservableParameter<Mode> legacy{Mode::First};  // kept as a plain integer code
    double positive = 1.0;                            // only positive values are taken
};

// The list is generic, so the same lambda takes a const Component when writing and a mutable one
// when reading. The tests check that keys come out in this order.
constexpr auto kComponentParameters = [](auto& self, auto&& visit) {
    visit("count", self.count);
    visit("scale", self.scale);
    visit("mode", self.mode);
    visit("name", self.name);
    visit("offset", self.offset);
    // The member stays an int, but the first test expects its key to be typed Enum, not Int.
    visit("kernel", asEnum(self.kernel));
    visit("verbose", self.verbose);
    // The enumeration is written as a plain Int. On read, the predicate refuses any code outside
    // 0..2, so 3 leaves the member unchanged.
    visit("legacy", asCode(self.legacy, [](int code) { return code >= 0 && code <= 2; }));
    // A value that parses but fails the predicate is refused and the member keeps its value. -1.0
    // is refused this way.
    visit("positive", checked(self.positive, [](double value) { return value > 0.0; }));
};

// Keeps the order of paramKeys, so comparing the pairs also checks the order of the keys.
std::vector<std::pair<std::string, int>> keysAndTypes(const Properties& properties) {
    std::vector<std::pair<std::string, int>> result;
    for (const std::string& key : properties.paramKeys()) result.emplace_back(key, properties.paramType(key));
    return result;
}

}  // namespace

TEST(ParameterTable, WritesEveryParameterInListOrderWithItsTypeAndEnumMarkers) {
    const Component component;
    Properties properties;
    writeParameters(&properties, component, kComponentParameters);
    const std::vector<std::pair<std::string, int>> expected = {
        {"count", Properties::Int},   {"scale", Properties::Double}, {"mode", Properties::Enum},
        {"name", Properties::String}, {"offset", Properties::Vector}, {"kernel", Properties::Enum},
        {"verbose", Properties::Bool}, {"legacy", Properties::Int},   {"positive", Properties::Double}};
    EXPECT_EQ(keysAndTypes(properties), expected);
    // Enum-typed keys hold the numeric code as text: Mode::Second gives "1", and kernel's default
    // 1 also gives "1".
    EXPECT_EQ(properties.paramText("mode"), "1");
    EXPECT_EQ(properties.paramText("kernel"), "1");
}

TEST(ParameterTable, RoundTripRestoresEveryValue) {
    Component source;
    source.count = -7;
    source.scale = 0.1;
    source.mode = Mode::Third;
    // Quotes and spaces check that string text survives the round trip unaltered.
    source.name = "with \"quotes\" and spaces";
    // Negative zero and a tiny magnitude are edge values for the vector's text form; the tree
    // comparison at the end checks that their text is stable.
    source.offset = Eigen::Vector3d(-0.0, 1e-300, 4.5);
    source.kernel = 2;
    source.verbose = true;
    source.legacy = Mode::Third;
    source.positive = 0.25;
    Properties written;
    writeParameters(&written, source, kComponentParameters);

    Component target;
    readParameters(&written, target, kComponentParameters);
    EXPECT_EQ(target.count.value(), -7);
    EXPECT_EQ(target.scale.value(), 0.1);
    EXPECT_EQ(target.mode.value(), Mode::Third);
    EXPECT_EQ(target.name.value(), source.name.value());
    EXPECT_EQ(target.offset.value(), source.offset.value());
    EXPECT_EQ(target.kernel, 2);
    EXPECT_TRUE(target.verbose);
    EXPECT_EQ(target.legacy.value(), Mode::Third);
    EXPECT_EQ(target.positive, 0.25);

    // Writing the read-back object must reproduce the first tree exactly, so one round trip loses
    // and reformats nothing.
    Properties rewritten;
    writeParameters(&rewritten, target, kComponentParameters);
    EXPECT_EQ(rewritten, written);
}

TEST(ParameterTable, AbsentOrUnreadableKeysLeaveTheValueUnchangedAndSilent) {
    Properties properties;
    properties.setParam("count", std::string("1.5"));  // not an int
    properties.setParam("offset", std::string("1 2"));  // too short for a 3-vector
    properties.setParam("kernel", std::string("many"));
    properties.setParam("scale", 2.0);  // the one readable key
    properties.setParam("unknown", 9);
    properties.setParam("legacy", 3);        // an integer, but no code of the enumeration
    properties.setParam("positive", -1.0);  // readable, but refused

    Component component;
    int countChanges = 0, scaleChanges = 0;
    // The counters show that a read fires a change signal only for a key it actually changed:
    // count is unreadable and must not fire, while scale changes once.
    component.count.signalValueChanged.connect([&] { ++countChanges; });
    component.scale.signalValueChanged.connect([&] { ++scaleChanges; });
    readParameters(&properties, component, kComponentParameters);

    const Component defaults;
    EXPECT_EQ(component.count.value(), defaults.count.value());
    EXPECT_EQ(component.offset.value(), defaults.offset.value());
    EXPECT_EQ(component.kernel, defaults.kernel);
    EXPECT_EQ(component.mode.value(), defaults.mode.value());
    EXPECT_EQ(component.name.value(), defaults.name.value());
    EXPECT_EQ(component.legacy.value(), defaults.legacy.value());
    EXPECT_EQ(component.positive, defaults.positive);
    EXPECT_EQ(component.scale.value(), 2.0);
    EXPECT_EQ(countChanges, 0);
    EXPECT_EQ(scaleChanges, 1);

    // Reading the same value again is no change.
    readParameters(&properties, component, kComponentParameters);
    EXPECT_EQ(scaleChanges, 1);
}

// A null tree turns both calls into no-ops, and the member keeps the 11 set before.
TEST(ParameterTable, NullPropertiesReadAndWriteNothing) {
    Component component;
    component.count = 11;
    readParameters(nullptr, component, kComponentParameters);
    writeParameters(nullptr, component, kComponentParameters);
    EXPECT_EQ(component.count.value(), 11);
}

// Writing into a tree that already holds the keys overwrites them in place. The Enum type stays,
// the text follows the new code, and the key count stays at nine.
TEST(ParameterTable, AnEnumMarkerSurvivesRewritingTheValue) {
    Properties properties;
    Component component;
    writeParameters(&properties, component, kComponentParameters);
    component.kernel = 0;
    component.mode = Mode::First;
    writeParameters(&properties, component, kComponentParameters);
    EXPECT_EQ(properties.paramType("kernel"), Properties::Enum);
    EXPECT_EQ(properties.paramType("mode"), Properties::Enum);
    EXPECT_EQ(properties.paramText("kernel"), "0");
    EXPECT_EQ(properties.paramKeys().size(), 9u);
}

TEST(ParameterTable, KeysBecomeSnakeCaseKeywords) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"blockSize", "block_size"},           {"disp12MaxDiff", "disp12_max_diff"},
        {"P1", "p1"},                          {"applyDenseNMS", "apply_dense_nms"},
        {"k", "k"},                            {"smallerBockSize", "smaller_bock_size"},
        {"iterativelyAdaptThreshold", "iteratively_adapt_threshold"}};
    // The cases expect an underscore before a capital that follows a lowercase letter or digit,
    // lowercasing throughout, and a trailing run of capitals kept as one word, as in applyDenseNMS
    // to apply_dense_nms.
    for (const auto& [key, keyword] : cases) EXPECT_EQ(snakeCaseKey(key), keyword) << key;
}

namespace {

// A method with a value from a fixed set kept in a block of its own, and a mode that files
// written before it existed do not hold: those that hold "scale" meant Mode::First.
struct Method {
    std::string backend = "cpu";
    Mode mode = Mode::Third;
    double scale = 0.5;
    mutable std::vector<std::string> refused;  // the list is walked on a const method to write it
};

// The older-file test for mode looks at the tree for "scale", so scale must stay a top-level key.
constexpr auto kMethodParameters = [](auto& self, auto&& visit) {
    visit("scale", self.scale);
    // inBlock puts backend in its own sub-block "Backends", not among the top-level keys. oneOf
    // writes the allowed values as a choices attribute. On read it passes a value outside the set
    // to the callback and keeps the member as it was.
    visit("Backends", inBlock("backend", oneOf(self.backend, {"cpu", "gpu"},
                                                [&self](const std::string& value) { self.refused.push_back(value); })));
    // If "mode" is absent and the tree holds "scale", the member takes Mode::First. If both are
    // absent, the member is left as it was.
    visit("mode", orInOlderFiles(asEnum(self.mode), Mode::First,
                                 [](const Properties& older) { return older.hasParam("scale"); }));
};

}  // namespace

TEST(ParameterTable, BlockChoiceAndOlderFileEntriesReadAndWriteInListOrder) {
    Properties written;
    writeParameters(&written, Method{}, kMethodParameters);
    // The Backends block is not listed among the top-level keys; only the plain values are.
    EXPECT_EQ(written.paramKeys(), (std::vector<std::string>{"scale", "mode"}));
    EXPECT_EQ(written.paramType("mode"), Properties::Enum);
    const Properties* block = written.subProperties("Backends");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->paramText("backend"), "cpu");
    // The choices attribute joins the allowed values with a comma and a space.
    EXPECT_EQ(block->paramAttribute("backend", kChoicesAttribute), "cpu, gpu");

    struct Case {
        const char* what;
        std::function<void(Properties&)> change;
        std::string backend;
        Mode mode;
        std::vector<std::string> refused;
    };
    // "tpu" is refused and recorded, so backend stays cpu. "older file" keeps scale, so mode falls
    // back to First. "neither" also drops scale, so mode keeps the Second set before the read.
    const std::vector<Case> cases = {
        {"as written", [](Properties&) {}, "cpu", Mode::Third, {}},
        {"another choice", [](Properties& p) { p.subProperties("Backends")->setParam("backend", std::string("gpu")); },
         "gpu", Mode::Third, {}},
        {"no choice", [](Properties& p) { p.subProperties("Backends")->setParam("backend", std::string("tpu")); },
         "cpu", Mode::Third, {"tpu"}},
        {"no block", [](Properties& p) { p.removeSubProperties("Backends"); }, "cpu", Mode::Third, {}},
        {"older file", [](Properties& p) { p.removeParam("mode"); }, "cpu", Mode::First, {}},
        {"neither", [](Properties& p) { p.removeParam("mode");
                        p.removeParam("scale"); }, "cpu", Mode::Second, {}},
    };
    for (const Case& c : cases) {
        // Each case changes its own copy, so the cases don't affect one another.
        Properties properties = written;
        c.change(properties);
        Method method;
        method.mode = Mode::Second;  // not what was written: shows whether the mode was read
        readParameters(&properties, method, kMethodParameters);
        EXPECT_EQ(method.backend, c.backend) << c.what;
        EXPECT_EQ(method.mode, c.mode) << c.what;
        EXPECT_EQ(method.refused, c.refused) << c.what;
    }
}

namespace {

// A settings object kept in a block of its owner, once as a plain member and once behind an
// observable parameter.
struct Settings : Configurable {
    int level = 1;
    double gain = 0.5;
    void configure(const Properties* properties) override {
        readParameters(properties, *this, [](auto& self, auto&& visit) {
            visit("level", self.level);
            visit("gain", self.gain);
        });
    }
    void configuration(Properties* properties) const override {
        writeParameters(properties, *this, [](auto& self, auto&& visit) {
            visit("level", self.level);
            visit("gain", self.gain);
        });
    }
    bool operator==(const Settings& other) const { return level == other.level && gain == other.gain; }
};

struct Owner {
    Settings plain;
    ObservableParameter<Settings> observed;
    int count = 2;
};

// asBlock gives a Configurable its own sub-block: configuration fills it on write and configure
// reads from it. count sits between the two blocks to show that the top-level keys list only plain
// values.
constexpr auto kOwnerParameters = [](auto& self, auto&& visit) {
    visit("Plain", asBlock(self.plain));
    visit("count", self.count);
    visit("Observed", asBlock(self.observed));
};

}  // namespace

TEST(ParameterTable, ConfigurableBlocksReplaceTheirBlockAndReadOnlyWhatItHolds) {
    Owner owner;
    owner.plain.level = 4;
    owner.observed.valueRef().gain = 2.5;
    Properties written;
    written.subProperties("Plain", true)->setParam("stale", 1);  // a block left from before
    writeParameters(&written, owner, kOwnerParameters);
    // The stale key is gone from Plain, so writing replaces a block instead of merging into it.
    // Blocks do not appear among the top-level keys.
    EXPECT_EQ(written.paramKeys(), std::vector<std::string>{"count"});
    ASSERT_NE(written.subProperties("Plain"), nullptr);
    EXPECT_EQ(written.subProperties("Plain")->paramKeys(), (std::vector<std::string>{"level", "gain"}));
    EXPECT_EQ(written.subProperties("Plain")->paramText("level"), "4");
    EXPECT_EQ(written.subProperties("Observed")->paramText("gain"), "2.5");

    struct Case {
        const char* what;
        std::function<void(Properties&)> change;
        int plainLevel;
        double observedGain;
        int signals;
    };
    // With gain removed, the observed settings keep 0.5 and no signal fires because the value is
    // unchanged. With no blocks, plain keeps its default level 1. As written, gain goes from 0.5
    // to 2.5, which gives one signal.
    const std::vector<Case> cases = {
        {"as written", [](Properties&) {}, 4, 2.5, 1},
        {"a key left out keeps its value",
         [](Properties& p) { p.subProperties("Observed")->removeParam("gain"); }, 4, 0.5, 0},
        {"no blocks", [](Properties& p) {
             p.removeSubProperties("Plain");
             p.removeSubProperties("Observed");
         }, 1, 0.5, 0},
    };
    for (const Case& c : cases) {
        Properties properties = written;
        c.change(properties);
        Owner read;
        int signals = 0;
        read.observed.signalValueChanged.connect([&] { ++signals; });
        readParameters(&properties, read, kOwnerParameters);
        EXPECT_EQ(read.plain.level, c.plainLevel) << c.what;
        EXPECT_EQ(read.observed.value().gain, c.observedGain) << c.what;
        EXPECT_EQ(signals, c.signals) << c.what;
    }
}

// Readers of stored trees refuse one that lacks a written parameter instead of keeping the
// default in its place; only what older files do not hold may be absent.
TEST(ParameterTable, AbsentParametersAreTheWrittenOnesATreeLacks) {
    // absentParameters returns, in list order, the listed keys the tree lacks, with a slash
    // between a block and its key. A whole missing block is reported by the block name alone. Mode
    // is not reported when the older-file predicate holds.
    Properties method;
    writeParameters(&method, Method{}, kMethodParameters);
    Properties owner;
    writeParameters(&owner, Owner{}, kOwnerParameters);
    struct Case {
        const char* what;
        const Properties* written;
        std::function<void(Properties&)> change;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"as written", &method, [](Properties&) {}, {}},
        {"older file", &method, [](Properties& p) { p.removeParam("mode"); }, {}},
        {"neither", &method, [](Properties& p) {
             p.removeParam("mode");
             p.removeParam("scale");
         }, {"scale", "mode"}},
        {"no block", &method, [](Properties& p) { p.removeSubProperties("Backends"); }, {"Backends"}},
        {"an empty block", &method, [](Properties& p) { p.subProperties("Backends")->removeParam("backend"); },
         {"Backends/backend"}},
        {"configurable blocks", &owner, [](Properties& p) { p.removeSubProperties("Observed"); }, {"Observed"}},
    };
    for (const Case& c : cases) {
        Properties properties = *c.written;
        c.change(properties);
        // The source tree decides which object and list to check, because Method and Owner have
        // different lists.
        if (c.written == &method) {
            Method keys;
            EXPECT_EQ(absentParameters(properties, keys, kMethodParameters), c.absent) << c.what;
        } else {
            Owner keys;
            EXPECT_EQ(absentParameters(properties, keys, kOwnerParameters), c.absent) << c.what;
        }
    }
}

// Callers that hand settings over directly refuse a value a parameter refused and report keys
// no parameter asked for; both passed without a word.
TEST(ParameterTable, AWatchHearsOfRefusedValuesAndOfKeysNoParameterAskedFor) {
    Properties properties;
    properties.setParam("legacy", 3);       // no code of the enumeration
    properties.setParam("positive", -1.0);  // readable, but refused
    properties.setParam("count", std::string("1.5"));
    properties.setParam("scale", 2.0);
    properties.setParam("unknown", 9);
    properties.subProperties("Unknown block", true)->setParam("count", 1);

    Component component;
    // The watch is not passed to readParameters, yet it records that read, so it sees reads made
    // while it is alive.
    const PropertiesReadWatch watch;
    readParameters(&properties, component, kComponentParameters);
    std::vector<std::tuple<std::string, std::string, bool>> unread;
    for (const PropertiesReadWatch::Unread& parameter : watch.unread())
        unread.emplace_back(parameter.key, parameter.text, parameter.refused);
    // Unread entries keep the key, the stored text and whether a check refused the value, in list
    // order. count cannot be parsed (false), while legacy and positive are refused (true). scale
    // read cleanly and is absent.
    EXPECT_EQ(unread, (std::vector<std::tuple<std::string, std::string, bool>>{
                          {"count", "1.5", false}, {"legacy", "3", true}, {"positive", "-1", true}}));

    std::vector<std::pair<std::vector<std::string>, bool>> unasked;
    // Unasked entries cover top-level keys and blocks that no visit named. askedBeside holds the
    // keys asked at the same level, starting with count here.
    for (const PropertiesReadWatch::Unasked& entry : watch.unasked(properties)) {
        unasked.emplace_back(entry.path, entry.block);
        EXPECT_EQ(entry.askedBeside.front(), "count");
    }
    EXPECT_EQ(unasked, (std::vector<std::pair<std::vector<std::string>, bool>>{{{"unknown"}, false},
                                                                              {{"Unknown block"}, true}}));
}

// The watch also looks inside a block that asBlock read. It reports the misspelled key by its path
// through Plain, next to the keys asked there.
TEST(ParameterTable, AWatchLooksIntoTheBlocksAskedForAndTakesAListingAsAskingForAll) {
    Properties properties;
    writeParameters(&properties, Owner{}, kOwnerParameters);
    properties.subProperties("Plain")->setParam("levle", 2);
    properties.setParam("extra", 1);
    {
        Owner owner;
        const PropertiesReadWatch watch;
        readParameters(&properties, owner, kOwnerParameters);
        const auto unasked = watch.unasked(properties);
        ASSERT_EQ(unasked.size(), 2u);
        EXPECT_EQ(unasked[0].path, (std::vector<std::string>{"extra"}));
        EXPECT_EQ(unasked[1].path, (std::vector<std::string>{"Plain", "levle"}));
        EXPECT_EQ(unasked[1].askedBeside, (std::vector<std::string>{"level", "gain"}));
    }
    const PropertiesReadWatch watch;
    // A fresh watch where the only call is paramKeys counts every listed key as asked, so only the
    // two sub-blocks, which a key listing does not cover, remain unasked.
    properties.paramKeys();
    const auto unasked = watch.unasked(properties);
    ASSERT_EQ(unasked.size(), 2u);  // the blocks, which were not listed
    EXPECT_TRUE(unasked[0].block && unasked[1].block);
    // Calling unasked does not count as asking, so a second call gives the same two entries.
    EXPECT_EQ(watch.unasked(properties).size(), 2u);  // looking is no asking
}
