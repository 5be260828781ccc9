/*
 * Tests small helpers: string replace, case conversion, prefix, suffix and substring checks,
 * split, join and trim; path decomposition and existence; time formatting; and the QuietLogging
 * guard. The guard switches a logging policy to its quiet level while any guard lives. It restores
 * the saved level only when the last guard ends, and this holds across threads too.
 */
#include "platform/core/DateTime.h"
#include "platform/core/Filesystem.h"
#include "platform/core/QuietLogging.h"
#include "platform/core/String.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

using namespace Tervalon;

namespace {

TEST(String, ReplaceAll) {
    struct Case {
        const char *text, *from, *to, *expected;
    };
    const Case cases[] = {
        {"DICT_4X4-50", "-", "_", "DICT_4X4_50"},
        {"aaa", "aa", "b", "ba"},       // left to right, no overlaps
        {"a", "a", "aa", "aa"},         // replacement containing the pattern: no endless loop
        {"abc", "", "x", "abc"},        // empty pattern changes nothing
        {"", "a", "b", ""},
        {"x--y--", "--", "", "xy"},
    };
    for (const Case& c : cases) EXPECT_EQ(String::replaceAll(c.text, c.from, c.to), c.expected) << c.text;
}

TEST(String, CaseAndTests) {
    EXPECT_EQ(String::toUpper("apriltag_36h11-x \xC3\xBC"), "APRILTAG_36H11-X \xC3\xBC");  // UTF-8 untouched
    EXPECT_EQ(String::toLower("ChArUco"), "charuco");
    EXPECT_TRUE(String::endsWith("/tmp/board.xml", "xml"));
    EXPECT_TRUE(String::endsWith("xml", "xml"));
    EXPECT_FALSE(String::endsWith("ml", "xml"));
    EXPECT_TRUE(String::endsWith("a", ""));
    EXPECT_TRUE(String::startsWith("torch", "to"));
    EXPECT_FALSE(String::startsWith("t", "to"));
    EXPECT_TRUE(String::contains("[torch, onnx]", "onnx"));
    EXPECT_FALSE(String::contains("[torch]", "onnx"));
}

TEST(String, SplitJoinAndTrim) {
    using V = std::vector<std::string>;
    // split keeps empty fields, and empty input gives one empty field. That is what lets join
    // rebuild the original text exactly.
    EXPECT_EQ(String::split("a,,b", ','), (V{"a", "", "b"}));
    EXPECT_EQ(String::split("", ','), (V{""}));
    EXPECT_EQ(String::split(",a,", ','), (V{"", "a", ""}));
    EXPECT_EQ(String::split("a::b:c", "::"), (V{"a", "b:c"}));
    // An empty separator returns the whole text as a single part.
    EXPECT_EQ(String::split("abc", ""), (V{"abc"}));
    // Joining gives split's text back, empty parts included (a leading empty part too).
    for (const char* text : {"a,,b", "", ",a,", "a"}) EXPECT_EQ(String::join(String::split(text, ','), ","), text);
    EXPECT_EQ(String::join({}, ", "), "");
    EXPECT_EQ(String::join({"x", "y"}, ", "), "x, y");
    EXPECT_EQ(String::trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(String::trim(" \n "), "");
}

TEST(Filesystem, PathParts) {
    struct Case {
        const char *path, *filename, *fullExtension, *extension, *parent;
    };
    const Case cases[] = {
        {"/data/board.tar.gz", "board.tar.gz", "tar.gz", "gz", "/data"},
        {"board.xml", "board.xml", "xml", "xml", ""},
        {"/data.d/board", "board", "", "", "/data.d"},  // dots in folders do not count
        {"/data/dir/", "", "", "", "/data/dir"},
        {"/board.xml", "board.xml", "xml", "xml", "/"},
        {"", "", "", "", ""},
    };
    // A trailing slash gives an empty filename, and parent then drops only that slash. A file at
    // the root has / as its parent.
    for (const Case& c : cases) {
        const Filesystem::Path p{std::string(c.path)};
        EXPECT_EQ(p.filename(), c.filename) << c.path;
        EXPECT_EQ(p.fullExtension(), c.fullExtension) << c.path;
        EXPECT_EQ(p.extension(), c.extension) << c.path;
        EXPECT_EQ(p.parent().str(), c.parent) << c.path;
    }
    EXPECT_TRUE(Filesystem::Path(std::filesystem::temp_directory_path().string()).exists());
    EXPECT_FALSE(Filesystem::Path("/no/such/path/anywhere").exists());
    EXPECT_FALSE(Filesystem::Path("").exists());
}

TEST(DateTime, FormatsLocalTime) {
    // tm_mon counts from 0, so 4 is the fifth month. tm_isdst set to -1 lets mktime decide on
    // daylight saving, so the round trip through local time gives back 13:45:07.
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 4;
    local.tm_mday = 1;
    local.tm_hour = 13;
    local.tm_min = 45;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    const auto time = std::chrono::system_clock::from_time_t(std::mktime(&local));
    EXPECT_EQ(DateTime::formatTimePoint(time, "%F %T"), "2024-05-01 13:45:07");
    EXPECT_EQ(DateTime::formatTimePoint(time, "Written by TervalonLib Python binding, %F %T"),
              "Written by TervalonLib Python binding, 2024-05-01 13:45:07");
    // Longer than any first guess of a buffer.
    std::string longPattern, longExpected;
    // Each %Y/ expands to five characters, 500 in total.
    for (int i = 0; i < 100; ++i) {
        longPattern += "%Y/";
        longExpected += "2024/";
    }
    EXPECT_EQ(DateTime::formatTimePoint(time, longPattern), longExpected);
    EXPECT_EQ(DateTime::formatTimePoint(time, ""), "");
}

// A stand-in for a library's process-wide log level.
struct FakeLogging {
    enum Level { Info, Warning, Error };
    // Static state shared by every guard, as a process-wide level would be.
    static Level current;
    static Level level() { return current; }
    static void setLevel(Level level) { current = level; }
    // Error, the level the test expects while any guard is alive.
    static constexpr Level quiet = Error;
};
FakeLogging::Level FakeLogging::current = FakeLogging::Info;

TEST(QuietLogging, StaysQuietWhileAnyHolderLivesAndRestoresOnce) {
    // Starting at Warning tells a correct restore apart from both the initial Info and the quiet
    // Error.
    FakeLogging::current = FakeLogging::Warning;
    auto first = std::make_unique<QuietLogging<FakeLogging>>();
    auto second = std::make_unique<QuietLogging<FakeLogging>>();
    EXPECT_EQ(FakeLogging::current, FakeLogging::Error);
    first.reset();  // ends before the one that began after it
    EXPECT_EQ(FakeLogging::current, FakeLogging::Error);
    second.reset();
    // Only the last guard to end restores Warning, the level in force before the first guard
    // began.
    EXPECT_EQ(FakeLogging::current, FakeLogging::Warning);

    // Four threads create and destroy guards concurrently. Each must see Error while its own guard
    // lives, and Warning must be back once all threads have joined.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int k = 0; k < 2000; ++k) {
                const QuietLogging<FakeLogging> quiet;
                EXPECT_EQ(FakeLogging::level(), FakeLogging::Error);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(FakeLogging::current, FakeLogging::Warning);
}

}  // namespace

