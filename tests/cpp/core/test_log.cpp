/*
 * Tests the logging facility: level filtering, the order and removal of sinks, the default stderr
 * sink, sinks that log again or throw, logging from many threads while sinks come and go, and the
 * collection of input warnings. The fixture turns the default sink off for each test, then
 * restores the global level and removes every sink the test added. Each input warning is logged as
 * a warning of its category. The innermost live InputWarnings on the raising thread also collects
 * it, and so do tasks of a Parallel::forEach started from that thread.
 */
#include "platform/core/Log.h"
#include "platform/core/Parallel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

using namespace Tervalon;

namespace {

// Every test starts from the defaults and leaves them behind.
class LogTest : public testing::Test {
protected:
    void SetUp() override {
        // Saved so TearDown can restore a level that a test changes; the first test also checks
        // that it starts at Warning.
        m_savedLevel = Log::g_globalLevel;
        // With stderr off, only the sinks a test adds see its messages, and nothing is printed.
        Log::setDefaultSinkEnabled(false);
    }
    void TearDown() override {
        for (int id : m_sinks) Log::removeSink(id);
        Log::g_globalLevel = m_savedLevel;
        Log::setDefaultSinkEnabled(true);
    }
    // Records the id so TearDown removes the sink even when the test stops early on a failed
    // assertion.
    int addSink(Log::Sink sink) {
        m_sinks.push_back(Log::addSink(std::move(sink)));
        return m_sinks.back();
    }

    std::vector<int> m_sinks;
    int m_savedLevel = 3;
};

TEST_F(LogTest, DefaultLevelShowsWarningsAndErrors) {
    EXPECT_EQ(m_savedLevel, Log::Warning);
    // Warning is 3 and Error 4 (see the sink strings in the next test), so global 4 hides Warning
    // and 5 hides even Error, while global 0 or 1 lets Debug through.
    const std::tuple<int, int, bool> cases[] = {
        // global level, message level, delivered
        {3, Log::Debug, false}, {3, Log::Info, false}, {3, Log::Warning, true}, {3, Log::Error, true},
        {1, Log::Debug, true},  {4, Log::Warning, false}, {5, Log::Error, false}, {0, Log::Debug, true},
    };
    for (const auto& [global, level, delivered] : cases) {
        Log::g_globalLevel = global;
        std::vector<std::string> received;
        // Added and removed within each case so the sink sees only that case's message and is gone
        // before `received` goes out of scope.
        const int id = Log::addSink([&](int, const std::string&, const std::string& m) { received.push_back(m); });
        Log::log(level, "Test", "message");
        Log::removeSink(id);
        // The query must agree with what was actually delivered.
        EXPECT_EQ(Log::isAccepted(level, "Test"), delivered) << global << " " << level;
        EXPECT_EQ(received.size(), delivered ? 1u : 0u) << global << " " << level;
    }
}

TEST_F(LogTest, SinksRunInOrderAndCanBeRemoved) {
    std::vector<std::string> calls;
    // Log::warning passes no category, so the first record reads "1:3::w" with an empty category
    // field.
    const int first = addSink([&](int level, const std::string& category, const std::string& message) {
        calls.push_back("1:" + std::to_string(level) + ":" + category + ":" + message);
    });
    addSink([&](int, const std::string&, const std::string& message) { calls.push_back("2:" + message); });

    Log::warning("w");
    Log::error("e");
    // Info is below the default Warning level, so no sink records "hidden".
    Log::info("hidden");
    Log::removeSink(first);
    Log::removeSink(first);  // twice: ignored
    Log::log(Log::Error, "Cat", "after");
    // For each message every sink runs in the order it was added; after removal only the second
    // remains.
    EXPECT_EQ(calls, (std::vector<std::string>{"1:3::w", "2:w", "1:4::e", "2:e", "2:after"}));
}

TEST_F(LogTest, DefaultSinkWritesToStderrUnlessDisabled) {
    Log::setDefaultSinkEnabled(true);
    // Everything written to stderr up to GetCapturedStderr is collected, so the second, disabled
    // message must be absent.
    testing::internal::CaptureStderr();
    Log::log(Log::Warning, "Calibration", "too few views");
    Log::setDefaultSinkEnabled(false);
    Log::log(Log::Warning, "Calibration", "not shown");
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "[Warning] Calibration: too few views\n");
}

TEST_F(LogTest, SinkMayLogAndThrow) {
    std::vector<std::string> received;
    addSink([&](int, const std::string&, const std::string& message) {
        received.push_back(message);
        // Logging from inside a sink is delivered to the sinks again, so "inner" follows "outer";
        // its text differs, so this does not recurse further.
        if (message == "outer") Log::error("inner");
    });
    // Throws for both messages; log must swallow it without skipping the nested delivery.
    addSink([](int, const std::string&, const std::string&) { throw std::runtime_error("sink failure"); });
    EXPECT_NO_THROW(Log::error("outer"));
    EXPECT_EQ(received, (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(LogTest, ConcurrentLoggingDeliversEveryMessage) {
    std::atomic<int> delivered{0};
    // Atomic because sinks run on the four logger threads at once.
    addSink([&](int, const std::string&, const std::string&) { ++delivered; });
    constexpr int threads = 4, messages = 2000;
    std::atomic<bool> stop{false};
    // Sinks come and go while others log.
    std::thread churn([&] {
        while (!stop) Log::removeSink(Log::addSink([](int, const std::string&, const std::string&) {}));
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back([] {
            for (int i = 0; i < messages; ++i) Log::error("message " + std::to_string(i));
        });
    for (std::thread& t : loggers) t.join();
    stop = true;
    churn.join();
    // 4 threads × 2000 messages = 8000, none lost while the other thread adds and removes sinks.
    EXPECT_EQ(delivered, threads * messages);
}

TEST_F(LogTest, InputWarningsReachTheCollectorOfTheCallThatRaisedThem) {
    std::vector<std::string> logged;
    addSink([&](int level, const std::string& category, const std::string& message) {
        logged.push_back(std::to_string(level) + ":" + category + ":" + message);
    });
    // Logged, but not collected, because no InputWarnings exists yet.
    Log::inputWarning("Io", "before any collector");  // logged only
    Log::InputWarnings outer;
    Log::inputWarning("Io", "first");
    {
        Log::InputWarnings inner;
        Log::inputWarning("", "inner");
        // A thread of its own works for no call of this one's.
        std::thread([] { Log::inputWarning("", "elsewhere"); }).join();
        // The tasks of a parallel loop, on whichever thread runs them, work for this call; a
        // text raised by every task is collected once.
        std::mutex mutex;
        std::set<std::thread::id> threads;
        Parallel::forEach(32, [&](int i) {
            // Slows each task so helper threads get some indices; otherwise the caller could run
            // all 32 alone.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // so that helpers take some
            Log::inputWarning("", fmt::format("task {:02}", i));
            Log::inputWarning("", "every task");
            const std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        std::vector<std::string> expected{"inner", "every task"};
        for (int i = 0; i < 32; ++i) expected.push_back(fmt::format("task {:02}", i));
        std::vector<std::string> collected = inner.take();
        ASSERT_FALSE(collected.empty());
        EXPECT_EQ(collected[0], "inner");
        // The task texts arrive in whatever order the threads finish, so all entries after "inner"
        // are sorted; "every task" sorts before "task 00".
        std::sort(collected.begin() + 1, collected.end());
        EXPECT_EQ(collected, expected);
        // take empties the collector, so a second take returns nothing.
        EXPECT_TRUE(inner.take().empty());
        // A single worker would run every task on this thread, so more than one thread is required
        // only when more than one worker exists.
        EXPECT_TRUE(threads.size() > 1 || Parallel::workersFor(32) == 1) << threads.size();
    }
    Log::inputWarning("Io", "after the inner one");
    EXPECT_EQ(outer.take(), (std::vector<std::string>{"first", "after the inner one"}));
    // 1 before any collector + "first" + "inner" + "elsewhere" + 32 task texts + 32 "every task" +
    // "after the inner one" = 69. Collecting a text once does not reduce how often it is logged.
    EXPECT_EQ(logged.size(), 69u);  // each raise logged, as a warning of its category
    // 3 is the Warning level.
    EXPECT_EQ(logged.front(), "3:Io:before any collector");
    EXPECT_EQ(logged.back(), "3:Io:after the inner one");
}

}  // namespace
