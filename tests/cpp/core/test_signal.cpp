/*
 * Tests Signal, SignalReceiver and SignalBlocker. A connection tied to a receiver ends when either
 * side is destroyed. Blockers nest and restore the earlier blocked state. A copied signal starts
 * with no connections, and a callback may disconnect itself while the signal is emitting.
 */
#include "platform/core/Signal.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Tervalon;

TEST(Signal, ReceiverDestructionDisconnects) {
    Signal signal;
    int calls = 0;
    {
        SignalReceiver receiver;
        signal.connect(&receiver, [&] { ++calls; });
        EXPECT_TRUE(signal.isConnectedTo(&receiver));
        signal.emitSignal();
    }
    // Destroying the receiver removed its connection, so the later emit does not call the lambda.
    EXPECT_EQ(signal.connectionCount(), 0u);
    signal.emitSignal();
    EXPECT_EQ(calls, 1);
}

TEST(Signal, SignalDestructionLeavesReceiverUsable) {
    SignalReceiver receiver;
    {
        Signal signal;
        signal.connect(&receiver, [] {});
    }
    receiver.disconnectAll();  // must not touch the destroyed signal
    SUCCEED();
}

TEST(Signal, BlockerRestoresFormerState) {
    Signal signal;
    int calls = 0;
    signal.connect([&] { ++calls; });
    {
        SignalBlocker outer(signal);
        {
            SignalBlocker inner(signal);
            // Both emits made while a blocker lives are dropped; only the emit after both blockers
            // end counts.
            signal.emitSignal();
        }
        EXPECT_TRUE(signal.isBlocked());
        signal.emitSignal();
    }
    EXPECT_FALSE(signal.isBlocked());
    signal.emitSignal();
    EXPECT_EQ(calls, 1);
}

TEST(Signal, CopyStartsWithoutListeners) {
    Signal signal;
    int calls = 0;
    signal.connect([&] { ++calls; });
    Signal copy(signal);
    copy.emitSignal();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(copy.connectionCount(), 0u);
}

TEST(Signal, CallbackMayDisconnectDuringEmit) {
    Signal signal;
    SignalReceiver receiver;
    int calls = 0;
    signal.connect(&receiver, [&] {
        ++calls;
        signal.disconnect(&receiver);
    });
    signal.emitSignal();
    signal.emitSignal();
    EXPECT_EQ(calls, 1);
}
