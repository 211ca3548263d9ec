// The process-wide view of the connection to the management server, and the re-synchronisation a reconnection owes.
#include <gtest/gtest.h>

#include <string>

#include "palisor/testing/command.h"
#include "state/connection_state.h"

namespace {

// Run by the test below as a program of its own: a fresh process, whose state no other test has touched.
TEST(ConnectionState, DISABLED_AFreshProcessStartsDisconnected)
{
    ConnectionState& state = ConnectionState::instance();
    EXPECT_TRUE(state.isDisconnected());
    state.setDisconnected(false);
    EXPECT_FALSE(ConnectionState::instance().isDisconnected());
    EXPECT_TRUE(state.takeResynchronisation()) << "an answer before the long poll's connection owes it still";
    EXPECT_FALSE(state.takeResynchronisation()) << "owed once";
    state.setDisconnected(true);
    EXPECT_TRUE(state.isDisconnected());
    state.setDisconnected(false);
    EXPECT_TRUE(state.takeResynchronisation()) << "owed by the loss";
}

TEST(ConnectionState, DisconnectedAtStartSoTheFirstContactCountsAsAReconnection)
{
    const palisor::testing::CommandOutput run =
        palisor::testing::runOwnTestsAlone("ConnectionState.DISABLED_AFreshProcessStartsDisconnected");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[       OK ] ConnectionState.DISABLED_AFreshProcessStartsDisconnected"), std::string::npos)
        << run.out;
}

} // namespace
