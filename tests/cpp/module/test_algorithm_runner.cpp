/*
 * Runs the algorithm runner against ScriptedAlgorithm, whose status readings and output are set
 * per test, and against a real Algorithm subclass. A run calls compute once, then raises
 * AlgorithmExecutionError naming the status unless the readings pass. When they pass, the
 * extraction helpers move matching outputs out of the list the algorithm hands over, and the rest
 * of that list is destroyed. A failed run leaves the output with the algorithm, and the reasons
 * recorded by fail() travel on the error as notes.
 */
#include "vision/module/AlgorithmRunner.h"

#include "platform/core/Log.h"

#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

using namespace Tervalon;
using namespace Tervalon::VisionPython;

namespace {

// Answers status() from a script, one entry per call, so the test sees whether the
// runner reads the status anew for each test and for the message.
class ScriptedAlgorithm {
public:
    // status() reads statuses in order; fill, when given, writes into the output list on every
    // compute.
    explicit ScriptedAlgorithm(std::deque<int> statuses, std::function<void(OwningDataList&)> fill = {})
        : m_statuses(std::move(statuses)), m_fill(std::move(fill)) {}

    void compute() {
        ++computeCalls;
        if (m_fill) m_fill(m_output);
    }
    // Pops only while more than one entry remains, so the last entry repeats for every later call:
    // {5, 6, 7} reads as 5, 6, 7, 7 and so on.
    int status() {
        const int value = m_statuses.front();
        if (m_statuses.size() > 1) m_statuses.pop_front();
        return value;
    }
    OwningDataList takeOutput() { return std::move(m_output); }

    int computeCalls = 0;

private:
    std::deque<int> m_statuses;
    std::function<void(OwningDataList&)> m_fill;
    OwningDataList m_output;
};

// A mesh whose destruction the test can observe.
struct CountedMesh : Mesh {
    // The counter must outlive the mesh, since the destructor writes through the pointer.
    explicit CountedMesh(int* destroyed) : m_destroyed(destroyed) {}
    ~CountedMesh() override { ++*m_destroyed; }
    int* m_destroyed;
};

// Returns the error's message, or an empty string when the run does not throw; exceptions of other
// types pass through.
std::string errorText(ScriptedAlgorithm& algorithm) {
    try {
        runAlgorithm(algorithm);
    } catch (const PyBridgeTools::AlgorithmExecutionError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(AlgorithmRunner, StatusTable) {
    struct Case {
        std::deque<int> statuses;
        std::string expectedError;
    };
    const Case cases[] = {
        {{0}, ""},
        {{-1}, ""},
        {{1}, "Algorithm returned with error status: 1"},
        {{-2}, "Algorithm returned with error status: -2"},
        {{2}, "Algorithm returned with error status: 2"},
        // read anew: first test sees 5, second sees -1, so the run passes
        {{5, -1}, ""},
        // the message shows the third reading
        {{5, 6, 7}, "Algorithm returned with error status: 7"},
    };
    for (const Case& c : cases) {
        ScriptedAlgorithm algorithm(c.statuses);
        EXPECT_EQ(errorText(algorithm), c.expectedError);
        // Compute runs exactly once, however many times the status is read.
        EXPECT_EQ(algorithm.computeCalls, 1);
    }
}

TEST(AlgorithmRunner, ExtractFirstTakesTheFirstMatchAndDeletesTheRest) {
    int destroyed = 0;
    Mesh* first = nullptr;
    ScriptedAlgorithm algorithm({0}, [&](OwningDataList& out) {
        out.add(std::make_unique<SharedImageSet>());
        auto mesh = std::make_unique<CountedMesh>(&destroyed);
        first = mesh.get();
        out.add(std::move(mesh));
        out.add(std::make_unique<CountedMesh>(&destroyed));
    });
    // The image set is skipped because it is not a Mesh, and the first mesh is moved out to the
    // caller.
    std::unique_ptr<Mesh> mesh = runAlgorithmExtractFirst<Mesh>(algorithm);
    // The returned pointer is the very object the fill created, not a copy.
    EXPECT_EQ(mesh.get(), first);
    EXPECT_EQ(destroyed, 1);  // the second mesh went with the output list
}

TEST(AlgorithmRunner, ExtractFirstAcceptsDerivedTypes) {
    int destroyed = 0;
    ScriptedAlgorithm algorithm({0}, [&](OwningDataList& out) { out.add(std::make_unique<CountedMesh>(&destroyed)); });
    // The cast shows that the returned Mesh pointer still points at a CountedMesh, so matching
    // goes by dynamic type.
    EXPECT_NE(dynamic_cast<CountedMesh*>(runAlgorithmExtractFirst<Mesh>(algorithm).get()), nullptr);
}

TEST(AlgorithmRunner, ExtractionWithoutMatchRaises) {
    auto onlyImages = [](OwningDataList& out) { out.add(std::make_unique<SharedImageSet>()); };
    {
        ScriptedAlgorithm algorithm({0}, onlyImages);
        EXPECT_THROW(
            {
                try {
                    runAlgorithmExtractFirst<Mesh>(algorithm);
                } catch (const PyBridgeTools::AlgorithmExecutionError& e) {
                    EXPECT_STREQ(e.what(), "Algorithm output could not be extracted");
                    // The message is checked first, then the error is rethrown so that
                    // EXPECT_THROW still sees the expected type.
                    throw;
                }
            },
            PyBridgeTools::AlgorithmExecutionError);
    }
    {
        ScriptedAlgorithm algorithm({0});
        std::vector<std::unique_ptr<PointCloud>> out;
        // With no outputs at all and an empty target vector, extraction raises.
        EXPECT_THROW(runAlgorithmExtractAll(algorithm, out), PyBridgeTools::AlgorithmExecutionError);
    }
    {
        // A caller whose list already holds entries gets no error for an empty run.
        ScriptedAlgorithm algorithm({0});
        std::vector<std::unique_ptr<PointCloud>> out;
        out.push_back(std::make_unique<PointCloud>());
        EXPECT_NO_THROW(runAlgorithmExtractAll(algorithm, out));
        EXPECT_EQ(out.size(), 1u);
    }
}

TEST(AlgorithmRunner, ExtractAllKeepsOutputOrder) {
    PointCloud* a = nullptr;
    PointCloud* b = nullptr;
    ScriptedAlgorithm algorithm({0}, [&](OwningDataList& out) {
        auto cloudA = std::make_unique<PointCloud>();
        auto cloudB = std::make_unique<PointCloud>();
        a = cloudA.get();
        b = cloudB.get();
        out.add(std::move(cloudA));
        out.add(std::make_unique<SharedImageSet>());
        out.add(std::move(cloudB));
    });
    std::vector<std::unique_ptr<PointCloud>> out;
    runAlgorithmExtractAll(algorithm, out);
    // The image set in the middle is skipped, and the two clouds arrive in the order the algorithm
    // added them.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].get(), a);
    EXPECT_EQ(out[1].get(), b);
}

TEST(AlgorithmRunner, FailedStatusTakesNoOutput) {
    bool filled = false;
    ScriptedAlgorithm algorithm({3}, [&](OwningDataList& out) {
        filled = true;
        out.add(std::make_unique<Mesh>());
    });
    EXPECT_THROW(runAlgorithmExtractFirst<Mesh>(algorithm), PyBridgeTools::AlgorithmExecutionError);
    // Compute ran and filled its output even though the status was a failure.
    EXPECT_TRUE(filled);
    EXPECT_EQ(algorithm.takeOutput().size(), 1u);  // left to the algorithm
}

namespace {

class ReasonedFailure : public Algorithm {
protected:
    // fail returns a status, and the run returns the one from the last call; both reasons are
    // recorded in order.
    int run() override {
        fail(Error, "box extent must be positive");
        return fail(InvalidInput, "image 0: the image is not 8-bit");
    }
};

}  // namespace

TEST(AlgorithmRunner, TheErrorCarriesTheReasonsOfTheRunAsNotes) {
    // Turns off the default log sink so the two fail messages are not printed, and turns it back
    // on afterwards.
    Log::setDefaultSinkEnabled(false);
    ReasonedFailure algorithm;
    try {
        runAlgorithm(algorithm);
        ADD_FAILURE() << "the failed run did not raise";
    } catch (const PyBridgeTools::AlgorithmExecutionError& e) {
        EXPECT_STREQ(e.what(), "Algorithm returned with error status: 2");
        EXPECT_EQ(e.notes(),
                  (std::vector<std::string>{"box extent must be positive", "image 0: the image is not 8-bit"}));
    }
    Log::setDefaultSinkEnabled(true);

    // ScriptedAlgorithm records no reasons, so its error carries an empty note list.
    ScriptedAlgorithm scripted({3});
    try {
        runAlgorithm(scripted);
    } catch (const PyBridgeTools::AlgorithmExecutionError& e) {
        EXPECT_TRUE(e.notes().empty());
    }
}
