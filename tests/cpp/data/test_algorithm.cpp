/*
 * Checks how Algorithm::compute turns every way a subclass's run() can end into a status, an
 * output list and failure reasons. LambdaAlgorithm forwards run() to a function supplied by the
 * test, and that function fills the inherited output list. The fixture swaps the default log sink
 * for one that records each message with its level, so a test can assert exactly what was logged.
 * After compute, tests read status(), takeOutput() and failureReasons(). The last test covers the
 * per-thread refusal text, which is reached through static calls.
 */
#include "platform/core/Log.h"
#include "platform/data/Algorithm.h"
#include "platform/data/PointCloud.h"
#include "platform/testing/Testing.h"
#include "support/MemoryLimit.h"

#include <open3d/geometry/PointCloud.h>
#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace Tervalon;

namespace {

// Runs whatever the test hands it, so each case shows one way a run can end.
class LambdaAlgorithm : public Algorithm {
public:
    // The body receives the base class's output list by reference, so whatever it adds is what
    // takeOutput later hands over.
    explicit LambdaAlgorithm(std::function<int(OwningDataList&)> body) : Algorithm(1), m_body(std::move(body)) {}
    int runs = 0;

protected:
    int run() override {
        ++runs;
        return m_body(m_output);
    }

private:
    std::function<int(OwningDataList&)> m_body;
};

class AlgorithmTest : public ::testing::Test {
protected:
    // Testing::reset runs first so state left by an earlier test does not leak in. The default
    // sink is turned off so captured messages are not also printed.
    void SetUp() override {
        Testing::reset();
        Log::setDefaultSinkEnabled(false);
        // The sink keeps only the level and the message and drops the middle argument, so tests
        // cannot check it. The returned id is kept so TearDown can remove this sink.
        m_sink = Log::addSink([this](int level, const std::string&, const std::string& message) {
            log.emplace_back(level, message);
        });
    }
    // Restores the logging set-up in the reverse order of SetUp, so the next test starts with the
    // default sink and without a capture that points at a destroyed fixture.
    void TearDown() override {
        Log::removeSink(m_sink);
        Log::setDefaultSinkEnabled(true);
    }
    // Each captured entry as (level, message), in the order it was logged.
    std::vector<std::pair<int, std::string>> log;

private:
    int m_sink = 0;
};

}  // namespace

// Each case runs one body through compute, which must not throw whatever the body does. The case
// then compares the status, the output count and the single error-level message.
TEST_F(AlgorithmTest, EveryWayARunEndsGivesAStatusThatCallersCanTrust) {
    struct Case {
        const char* what;
        std::function<int(OwningDataList&)> body;
        int status;
        int outputs;
        std::string logged;  // part of the level-4 message, empty when nothing is logged
    };
    // An empty logged text expects no message at all. Any other case expects exactly one error
    // message containing that text, also stored as the only failure reason.
    const Case cases[] = {
        {"success with output",
         [](OwningDataList& out) {
             out.add(std::make_unique<PointCloud>());
             return 0;
         },
         Algorithm::Success, 1, ""},
        {"reported failure", [](OwningDataList&) { return Algorithm::InvalidInput; }, Algorithm::InvalidInput, 0, ""},
        {"OpenCV exception",
         [](OwningDataList&) -> int {
             // Adding a 2x2 and a 3x3 matrix makes OpenCV throw cv::Exception, whose own text
             // spans lines and opens with an "OpenCV(" header. The checks at the end of the loop
             // require the shortened form.
             cv::Mat a(2, 2, CV_8U), b(3, 3, CV_8U);
             cv::Mat sum = a + b;  // sizes differ: OpenCV throws
             return 0;
         },
         Algorithm::Error, 0, "OpenCV's 'arithm_op' refused its input (The operation is neither 'array op array'"},
        {"Open3D exception",
         [](OwningDataList&) -> int {
             open3d::geometry::PointCloud cloud;
             cloud.points_.emplace_back(0.0, 0.0, 0.0);
             cloud.VoxelDownSample(-1.0);  // Open3D throws, its text coloured for a terminal
             return 0;
         },
         Algorithm::Error, 0, "Open3D's 'VoxelDownSample' refused its input (voxel_size <= 0.)"},
        {"standard exception", [](OwningDataList&) -> int { throw std::runtime_error("boom"); }, Algorithm::Error, 0, "boom"},
        {"allocation failure", [](OwningDataList&) -> int { throw std::bad_alloc(); }, Algorithm::Error, 0,
         "not enough memory"},
        {"OpenCV allocation failure",
         [](OwningDataList&) -> int {
             // What cv::fastMalloc throws when the memory runs out.
             cv::error(cv::Error::StsNoMem, "Failed to allocate 48000000 bytes", "OutOfMemoryError", __FILE__,
                       __LINE__);
             // Never reached, because cv::error does not return; the line only gives the lambda
             // its int result.
             return 0;
         },
         Algorithm::Error, 0, "not enough memory (Failed to allocate 48000000 bytes)"},
        {"size beyond a vector's",
         [](OwningDataList&) -> int { return int(std::vector<char>(size_t(-1) / 2 + 1).size()); }, Algorithm::Error,
         0, "a size too large to allocate"},
        {"unknown exception", [](OwningDataList&) -> int { throw 42; }, Algorithm::Error, 0, "unknown exception"},
        {"status -1 would read as success", [](OwningDataList&) { return -1; }, Algorithm::Error, 0, "invalid status -1"},
        {"failure keeps no partial output",
         [](OwningDataList& out) {
             // The list already holds a cloud when Error is returned, yet the case expects
             // takeOutput to be empty and nothing logged, so a failed run hands over nothing.
             out.add(std::make_unique<PointCloud>());
             return Algorithm::Error;
         },
         Algorithm::Error, 0, ""},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case name, since all cases share the same assertions.
        SCOPED_TRACE(c.what);
        // Cleared per case because the fixture's sink keeps appending across the loop.
        log.clear();
        // A fresh algorithm per case, so status and output cannot carry over from an earlier case.
        LambdaAlgorithm algorithm(c.body);
        EXPECT_NO_THROW(algorithm.compute());
        EXPECT_EQ(algorithm.status(), c.status);
        EXPECT_EQ(algorithm.takeOutput().size(), c.outputs);
        if (c.logged.empty()) {
            EXPECT_TRUE(log.empty());
        } else {
            // ASSERT ends this case before log[0] is read when the count is wrong.
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].first, Log::Error);
            EXPECT_NE(log[0].second.find(c.logged), std::string::npos) << log[0].second;
            // rfind starting at position 0 can only match at the front, so this is a starts-with
            // test for the "Lambda failed: " prefix.
            EXPECT_EQ(log[0].second.rfind("Lambda failed: ", 0), 0u) << log[0].second;
            ASSERT_EQ(algorithm.failureReasons().size(), 1u);
            EXPECT_NE(algorithm.failureReasons()[0].find(c.logged), std::string::npos);
            // One line of ours, not a library's developer text.
            EXPECT_EQ(log[0].second.find_first_of("\r\n"), std::string::npos) << log[0].second;
            // cv::Exception's full text begins with an "OpenCV(" header; the message must carry
            // only the short reason.
            EXPECT_EQ(log[0].second.find("OpenCV("), std::string::npos) << log[0].second;
            // No escape character may remain, so the terminal colouring of Open3D's text must be
            // stripped.
            EXPECT_EQ(log[0].second.find('\x1b'), std::string::npos) << log[0].second;
        }
    }
}

// A run that cannot start a thread, because the memory for its stack is not there, fails with
// a reason that says so: std::thread's own text is "Resource temporarily unavailable".
TEST_F(AlgorithmTest, AThreadThatCannotStartIsReportedInWords) {
    // The threadsafe style makes the child re-run the test binary instead of forking a process
    // that already has threads. The memory limit and std::exit then affect only that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if the status is Error. Its stderr must be exactly the one
    // reason line the regex anchors with ^ and $, so an extra reason or other wording fails.
    EXPECT_EXIT(
        {
            LambdaAlgorithm algorithm([](OwningDataList&) {
                // Starting and joining an empty thread is the body's only work, so with memory
                // squeezed the failure comes from thread creation.
                std::thread([] {}).join();
                return 0;
            });
            TervalonTest::withMemoryMargin(64 << 10, [&] { algorithm.compute(); });
            for (const std::string& reason : algorithm.failureReasons()) std::fprintf(stderr, "%s\n", reason.c_str());
            std::exit(algorithm.status() == Algorithm::Error ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^a thread could not be started \\(not enough memory or threads left\\)\n$");
}

TEST_F(AlgorithmTest, TakeOutputHandsOverOnceInOrder) {
    LambdaAlgorithm algorithm([](OwningDataList& out) {
        for (const char* name : {"first", "second"}) {
            auto cloud = std::make_unique<PointCloud>();
            cloud->setName(name);
            out.add(std::move(cloud));
        }
        return 0;
    });
    // Before the first compute the status is Unconfigured.
    EXPECT_EQ(algorithm.status(), Algorithm::Unconfigured);
    algorithm.compute();
    OwningDataList outputs = algorithm.takeOutput();
    ASSERT_EQ(outputs.size(), 2);
    EXPECT_EQ(outputs.get(0)->name(), "first");
    EXPECT_EQ(outputs.get(1)->name(), "second");
    // A second take finds the list already moved out, so outputs are handed over only once.
    EXPECT_EQ(algorithm.takeOutput().size(), 0);
}

TEST_F(AlgorithmTest, ClassNameIsDemangled) {
    LambdaAlgorithm algorithm([](OwningDataList&) { return 0; });
    // The expected text spells the unnamed namespace as "(anonymous namespace)", as the demangler
    // writes it; moving LambdaAlgorithm out of that namespace changes it.
    EXPECT_EQ(algorithm.className(), "(anonymous namespace)::LambdaAlgorithm");
    EXPECT_EQ(demangledTypeName(typeid(PointCloud)), "Tervalon::PointCloud");
}

namespace {

// Fails the way a platform algorithm does: a helper it calls logs an error of its own, then
// the algorithm gives its reason.
class TwoReasonAlgorithm : public Algorithm {
public:
    // Set to true before a compute to take the success path.
    bool succeed = false;

protected:
    // Logs a warning and an error, then returns through fail(). That yields three messages but two
    // reasons, because the warning is not a reason.
    int run() override {
        if (succeed) return Success;
        Log::warning("a warning is no reason");
        Log::error("model file missing");
        return fail(InvalidInput, "image 0: the image is not 8-bit");
    }
    std::string logCategory() const override { return "TwoReason"; }
};

}  // namespace

TEST_F(AlgorithmTest, AFailedRunRecordsItsReasonsAndLogsEachOnce) {
    TwoReasonAlgorithm algorithm;
    EXPECT_TRUE(algorithm.failureReasons().empty());
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
    // The error logged inside run() is kept word for word as the first reason. Only fail()'s
    // reason gets the "Two reason failed: " prefix in the log.
    EXPECT_EQ(algorithm.failureReasons(),
              (std::vector<std::string>{"model file missing", "image 0: the image is not 8-bit"}));
    EXPECT_EQ(log, (std::vector<std::pair<int, std::string>>{
                       {Log::Warning, "a warning is no reason"},
                       {Log::Error, "model file missing"},
                       {Log::Error, "Two reason failed: image 0: the image is not 8-bit"}}));

    // Reasons are recorded even when the log shows nothing, and only for the last run.
    const int level = Log::g_globalLevel;
    // The level is changed only around this compute and restored at once, so later tests see the
    // old level.
    Log::g_globalLevel = 5;
    algorithm.compute();
    Log::g_globalLevel = level;
    // Two, not four: each run replaces the reasons instead of appending to them.
    EXPECT_EQ(algorithm.failureReasons().size(), 2u);
    algorithm.succeed = true;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    // A successful run clears the reasons left by the failed one.
    EXPECT_TRUE(algorithm.failureReasons().empty());
}

TEST_F(AlgorithmTest, ARefusalIsReadOnTheThreadThatAsked) {
    // Cleared first because the refusal is kept per thread, and an earlier test on this thread may
    // have left one.
    Algorithm::clearRefusal();
    // refuse stores the text and returns false.
    EXPECT_FALSE(Algorithm::refuse("the point cloud has no normals"));
    EXPECT_EQ(Algorithm::lastRefusal(), "the point cloud has no normals");
    std::string seenElsewhere = "unset";
    // join orders the lambda's write before the check. The empty result shows that a new thread
    // does not see this thread's refusal.
    std::thread([&] { seenElsewhere = Algorithm::lastRefusal(); }).join();
    EXPECT_EQ(seenElsewhere, "");
    Algorithm::clearRefusal();
    EXPECT_EQ(Algorithm::lastRefusal(), "");
}
