/*
 * Exercises the Testing facility through a small one-parameter algorithm that counts its own real
 * runs. Scripted statuses and outputs take the place of real runs in queue order only while the
 * facility is active. Each compute while active is recorded with its configuration. The log can be
 * captured, an interruption can be armed at a chosen check, and the idle-memory give-back can be
 * made to fail or to see a foreign malloc. Every test begins and ends with Testing::reset(), so no
 * script, record, capture or armed failure carries over. LargeBuffers' give-back counters add up
 * over the whole process, so tests compare them before and after a run.
 */
#include "platform/core/Interruption.h"
#include "platform/core/LargeBuffers.h"
#include "platform/core/Log.h"
#include "platform/core/Properties.h"
#include "platform/data/Algorithm.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/testing/Testing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Tervalon;

namespace Tervalon::Vision {

// Stands for a platform algorithm: one parameter, one input, one output.
class SmoothingAlgorithm : public Algorithm {
public:
    // The base class gets an input count of 1, which run records report as inputCount; the default
    // radius 0.5 is positive, so a default-built algorithm succeeds.
    explicit SmoothingAlgorithm(double radius = 0.5) : Algorithm(1), radius(radius) {}
    // Run records hold what this writes, so they carry the radius: 1.5 and -1.0 in the queue-order
    // test.
    void configuration(Properties* p) const override { p->setParam("radius", radius); }
    void configure(const Properties* p) override { p->param("radius", radius); }
    double radius;
    // Only run() raises this, so a scripted run leaves it at 0; that is how the tests tell
    // scripted runs from real ones.
    int realRuns = 0;

protected:
    int run() override {
        ++realRuns;
        // Zero fails too: the algorithm built with radius 0 logs this Error, which the log-capture
        // test expects as its only message.
        if (radius <= 0) {
            Log::log(Log::Error, "SmoothingAlgorithm", "radius must be positive");
            return InvalidInput;
        }
        m_output.add(std::make_unique<Mesh>());
        return Success;
    }
};

}  // namespace Tervalon::Vision

using Tervalon::Vision::SmoothingAlgorithm;

namespace {

// Resetting on both sides keeps a failed test's scripts, armed failures or capture from reaching
// the next test.
class TestingFacility : public ::testing::Test {
protected:
    void SetUp() override { Testing::reset(); }
    void TearDown() override { Testing::reset(); }
};

}  // namespace

TEST_F(TestingFacility, InertUntilActivated) {
    // Scripting works while inactive: the script is queued (one pending) but left unused, and the
    // run is real and unrecorded.
    Testing::scriptNextRun(7);
    SmoothingAlgorithm algorithm;
    algorithm.compute();
    EXPECT_EQ(algorithm.realRuns, 1);
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    EXPECT_TRUE(Testing::runs().empty());
    EXPECT_EQ(Testing::pendingScripts(), 1);
}

TEST_F(TestingFacility, ScriptedRunsReplaceRealOnesInQueueOrder) {
    Testing::setActive(true);
    Testing::scriptNextRun(Algorithm::IncompleteInput);
    Testing::scriptNextRun(Algorithm::Success, [](OwningDataList& out) {
        auto a = std::make_unique<PointCloud>();
        a->setName("a");
        out.add(std::move(a));
        out.add(std::make_unique<Mesh>());
    });

    // The first script has no output callback and the second adds two outputs; the third compute
    // finds the queue empty.
    SmoothingAlgorithm first(1.5), second, third;
    first.compute();
    EXPECT_EQ(first.status(), Algorithm::IncompleteInput);
    EXPECT_EQ(first.realRuns, 0);

    second.compute();
    EXPECT_EQ(second.status(), Algorithm::Success);
    OwningDataList outputs = second.takeOutput();
    ASSERT_EQ(outputs.size(), 2);
    EXPECT_EQ(outputs.get(0)->name(), "a");
    EXPECT_EQ(outputs.get(1)->kind(), Data::SURFACE);

    third.radius = -1;  // queue empty: a real run, which fails
    third.compute();
    EXPECT_EQ(third.realRuns, 1);
    EXPECT_EQ(third.status(), Algorithm::InvalidInput);

    const auto& runs = Testing::runs();
    ASSERT_EQ(runs.size(), 3u);
    // The record holds the qualified class name; shortName() drops the namespace.
    EXPECT_EQ(runs[0].algorithm, "Tervalon::Vision::SmoothingAlgorithm");
    EXPECT_EQ(runs[0].shortName(), "SmoothingAlgorithm");
    EXPECT_EQ(runs[0].inputCount, 1);
    // The configuration is recorded for scripted runs too, although run() never ran.
    EXPECT_EQ(runs[0].configuration.paramOrDefault("radius", 0.0), 1.5);
    EXPECT_EQ(runs[2].configuration.paramOrDefault("radius", 0.0), -1.0);
    EXPECT_EQ((std::vector<bool>{runs[0].scripted, runs[1].scripted, runs[2].scripted}),
              (std::vector<bool>{true, true, false}));
    EXPECT_EQ(runs[2].status, Algorithm::InvalidInput);
}

TEST_F(TestingFacility, ScriptedRunDiscardsOutputsOfAnEarlierRun) {
    Testing::setActive(true);
    SmoothingAlgorithm algorithm;
    // The real run adds one Mesh; the scripted Error run that follows leaves no output, not even
    // that one.
    algorithm.compute();  // real run, one output not taken
    Testing::scriptNextRun(Algorithm::Error);
    algorithm.compute();
    EXPECT_EQ(algorithm.takeOutput().size(), 0);
}

TEST_F(TestingFacility, CapturesWhatTheLogDelivers) {
    // The default sink is off so nothing is printed; it is turned back on before any ASSERT can
    // leave the test early.
    Log::setDefaultSinkEnabled(false);
    Testing::setActive(true);
    Testing::captureLog(true);
    SmoothingAlgorithm algorithm(0);
    algorithm.compute();
    // A Debug message below the log's level is never delivered, so it is not captured; the Error
    // after capturing stops is not captured either.
    Log::log(Log::Debug, "test", "below the global level");
    Testing::captureLog(false);
    Log::log(Log::Error, "test", "after capturing");
    Log::setDefaultSinkEnabled(true);

    const auto captured = Testing::capturedLog();
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0], std::make_pair(int(Log::Error), std::string("radius must be positive")));
}

TEST_F(TestingFacility, ResetForgetsEverything) {
    Testing::setActive(true);
    Testing::captureLog(true);
    Testing::scriptNextRun(3);
    // The temporary consumes the script 3 and is recorded, so reset has a run, a pending script
    // and capturing to clear.
    SmoothingAlgorithm().compute();
    Testing::scriptNextRun(4);
    Testing::reset();
    EXPECT_FALSE(Testing::isActive());
    EXPECT_TRUE(Testing::runs().empty());
    EXPECT_EQ(Testing::pendingScripts(), 0);
    EXPECT_TRUE(Testing::capturedLog().empty());
}

TEST_F(TestingFacility, AScriptedStopAnswersOnceAtItsCheckOnItsThreadInFrontOfTheHost) {
    // Static so the captureless lambda given to setCheck can count calls; the host answers true
    // only on its 100th call, which is never reached here.
    static int hostChecks = 0;
    hostChecks = 0;
    Interruption::setCheck([] { return ++hostChecks == 100; });
    Testing::interruptAtCheck(3);
    bool elsewhere = false;
    std::thread([&] {
        // Every call returns false, so the short-circuit never skips one: the host sees all 5
        // calls, and this thread's count is untouched.
        for (int i = 0; i < 5; ++i) elsewhere = elsewhere || Interruption::requested();
    }).join();
    EXPECT_FALSE(elsewhere);  // another thread's checks neither count nor stop
    EXPECT_FALSE(Interruption::requested());
    EXPECT_FALSE(Interruption::requested());
    EXPECT_THROW(Interruption::check(), Interrupted);
    EXPECT_FALSE(Interruption::requested());  // once only; the host still answers the others
    // This thread made four checks, but the third answered in front of the host without calling
    // it: 5 from the other thread plus 3.
    EXPECT_EQ(hostChecks, 5 + 3);

    Testing::interruptAtCheck(2);
    Testing::reset();  // disarms and gives the host its check back
    EXPECT_FALSE(Interruption::requested());
    EXPECT_FALSE(Interruption::requested());
    EXPECT_EQ(hostChecks, 5 + 3 + 2);
    // Reset gave the test's host check back, so it is removed here to keep it from outliving the
    // test.
    Interruption::setCheck(nullptr);
}

// Memory goes back once the package is idle, on a timer; the test runs the give-back at once.
// Where it cannot be scheduled when the run ends, or fails when it starts, for want of memory
// or of a thread, it is skipped: the process goes on, and the run's result stands.
TEST_F(TestingFacility, AGiveBackThatFailsIsSkippedAndTheRunStands) {
    struct Case {
        const char* step;
        const char* failure;
        bool scheduled;
    };
    // A failed schedule leaves nothing to run later, so giveBackIdleMemoryNow() returns false; a
    // failed give-back was scheduled, so it returns true. Either way, one give-back is counted as
    // skipped.
    const std::vector<Case> cases = {{"schedule", "bad_alloc", false},
                                     {"schedule", "system_error", false},
                                     {"give back", "bad_alloc", true},
                                     {"give back", "system_error", true}};
    for (const Case& failing : cases) {
        // Runs whatever earlier runs scheduled, so the counters compared below change only through
        // this run.
        Testing::giveBackIdleMemoryNow();  // what earlier runs scheduled
        const LargeBuffers::GiveBackCounts before = LargeBuffers::giveBackCounts();
        Testing::failGiveBackAt(failing.step, failing.failure);
        SmoothingAlgorithm algorithm;
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), Algorithm::Success) << failing.step << ", " << failing.failure;
        EXPECT_EQ(algorithm.takeOutput().size(), 1u) << failing.step << ", " << failing.failure;
        // The failure touched no result of the run itself, only the scheduled give-back.
        EXPECT_EQ(Testing::giveBackIdleMemoryNow(), failing.scheduled) << failing.step << ", " << failing.failure;
        const LargeBuffers::GiveBackCounts after = LargeBuffers::giveBackCounts();
        EXPECT_EQ(after.skipped, before.skipped + 1) << failing.step << ", " << failing.failure;
        EXPECT_EQ(after.done, before.done) << failing.step << ", " << failing.failure;
        EXPECT_EQ(after.walks, before.walks) << failing.step << ", " << failing.failure;
    }
    // A failure happens once: the next run's give-back is done.
    const LargeBuffers::GiveBackCounts before = LargeBuffers::giveBackCounts();
    SmoothingAlgorithm().compute();
    EXPECT_TRUE(Testing::giveBackIdleMemoryNow());
    EXPECT_EQ(LargeBuffers::giveBackCounts().done, before.done + 1);
}

// Where malloc is not glibc's (a preloaded jemalloc or tcmalloc), no arena is walked and
// nothing is scheduled; with glibc's, as here, the give-back walks the threads' arenas.
TEST_F(TestingFacility, NoArenaIsWalkedWhereMallocIsNotGlibcs) {
    // The test process uses glibc's malloc; treatMallocAsForeign then flips what mallocIsGlibcs()
    // reports until it is undone.
    EXPECT_TRUE(LargeBuffers::mallocIsGlibcs());
    Testing::giveBackIdleMemoryNow();
    const LargeBuffers::GiveBackCounts before = LargeBuffers::giveBackCounts();
    Testing::treatMallocAsForeign(true);
    EXPECT_FALSE(LargeBuffers::mallocIsGlibcs());
    SmoothingAlgorithm algorithm;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    EXPECT_FALSE(Testing::giveBackIdleMemoryNow());
    // With a foreign malloc, releasing the arena top gives back 0 bytes and counts no walk.
    EXPECT_EQ(LargeBuffers::releaseArenaTop(), 0u);
    EXPECT_EQ(LargeBuffers::giveBackCounts().walks, before.walks);
    EXPECT_EQ(LargeBuffers::giveBackCounts().done, before.done);

    Testing::treatMallocAsForeign(false);
    SmoothingAlgorithm().compute();
    EXPECT_TRUE(Testing::giveBackIdleMemoryNow());
    // Back on glibc, the scheduled give-back walks at least one arena and counts one give-back as
    // done.
    EXPECT_GT(LargeBuffers::giveBackCounts().walks, before.walks);
    EXPECT_EQ(LargeBuffers::giveBackCounts().done, before.done + 1);
}
