#include "platform/core/Log.h"
#include "platform/data/Algorithm.h"
#include "platform/data/PointCloud.h"
#include "platform/testing/Testing.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace Tervalon;

namespace {

// Runs whatever the test hands it, so each case shows one way a run can end.
class LambdaAlgorithm : public Algorithm {
public:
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
    void SetUp() override {
        Testing::reset();
        Log::setDefaultSinkEnabled(false);
        m_sink = Log::addSink([this](int level, const std::string&, const std::string& message) {
            log.emplace_back(level, message);
        });
    }
    void TearDown() override {
        Log::removeSink(m_sink);
        Log::setDefaultSinkEnabled(true);
    }
    std::vector<std::pair<int, std::string>> log;

private:
    int m_sink = 0;
};

}  // namespace

TEST_F(AlgorithmTest, EveryWayARunEndsGivesAStatusThatCallersCanTrust) {
    struct Case {
        const char* what;
        std::function<int(OwningDataList&)> body;
        int status;
        int outputs;
        std::string logged;  // part of the level-4 message, empty when nothing is logged
    };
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
             cv::Mat a(2, 2, CV_8U), b(3, 3, CV_8U);
             cv::Mat sum = a + b;  // sizes differ: OpenCV throws
             return 0;
         },
         Algorithm::Error, 0, "Sizes of input arguments do not match"},
        {"standard exception", [](OwningDataList&) -> int { throw std::runtime_error("boom"); }, Algorithm::Error, 0, "boom"},
        {"unknown exception", [](OwningDataList&) -> int { throw 42; }, Algorithm::Error, 0, "unknown exception"},
        {"status -1 would read as success", [](OwningDataList&) { return -1; }, Algorithm::Error, 0, "invalid status -1"},
        {"failure keeps no partial output",
         [](OwningDataList& out) {
             out.add(std::make_unique<PointCloud>());
             return Algorithm::Error;
         },
         Algorithm::Error, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        LambdaAlgorithm algorithm(c.body);
        EXPECT_NO_THROW(algorithm.compute());
        EXPECT_EQ(algorithm.status(), c.status);
        EXPECT_EQ(algorithm.takeOutput().size(), c.outputs);
        if (c.logged.empty()) {
            EXPECT_TRUE(log.empty());
        } else {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].first, Log::Error);
            EXPECT_NE(log[0].second.find(c.logged), std::string::npos) << log[0].second;
            EXPECT_NE(log[0].second.find("LambdaAlgorithm"), std::string::npos) << log[0].second;
        }
    }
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
    EXPECT_EQ(algorithm.status(), Algorithm::Unconfigured);
    algorithm.compute();
    OwningDataList outputs = algorithm.takeOutput();
    ASSERT_EQ(outputs.size(), 2);
    EXPECT_EQ(outputs.get(0)->name(), "first");
    EXPECT_EQ(outputs.get(1)->name(), "second");
    EXPECT_EQ(algorithm.takeOutput().size(), 0);
}

TEST_F(AlgorithmTest, ClassNameIsDemangled) {
    LambdaAlgorithm algorithm([](OwningDataList&) { return 0; });
    EXPECT_EQ(algorithm.className(), "(anonymous namespace)::LambdaAlgorithm");
    EXPECT_EQ(demangledTypeName(typeid(PointCloud)), "Tervalon::PointCloud");
}
