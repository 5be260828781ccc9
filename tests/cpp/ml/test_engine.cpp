/*
 * Checks the process-wide engine registry. It starts empty, so the test relies on nothing
 * registering earlier in the run. A repeated registration adds no second entry, names match
 * case-sensitively, and the list comes back as onnx, torch although torch was registered first.
 * Unregistering an unknown name does nothing.
 */
#include "platform/ml/Engine.h"

#include <gtest/gtest.h>

using Tervalon::ML::Engine;

namespace {

TEST(MLEngine, NothingIsRegisteredUntilSomeoneRegisters) {
    EXPECT_FALSE(Engine::isRegistered("torch", true, 0));
    EXPECT_TRUE(Engine::registeredEngines().empty());

    Engine::registerEngine("torch");
    Engine::registerEngine("onnx");
    Engine::registerEngine("torch");
    EXPECT_TRUE(Engine::isRegistered("torch", true, 0));
    EXPECT_TRUE(Engine::isRegistered("torch", false, 1));
    EXPECT_FALSE(Engine::isRegistered("Torch"));
    EXPECT_EQ(Engine::registeredEngines(), (std::vector<std::string>{"onnx", "torch"}));

    Engine::unregisterEngine("torch");
    Engine::unregisterEngine("never registered");
    EXPECT_FALSE(Engine::isRegistered("torch"));
    Engine::unregisterEngine("onnx");
    EXPECT_TRUE(Engine::registeredEngines().empty());
}

}  // namespace
