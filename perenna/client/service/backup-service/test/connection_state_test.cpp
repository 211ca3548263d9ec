// The process-wide view of the connection to the management server, and the re-synchronisation a reconnection owes.
#include <gtest/gtest.h>

#include "palisor/testing/forked_child.h"
#include "state/connection_state.h"

namespace {

TEST(ConnectionState, DisconnectedAtStartSoTheFirstContactCountsAsAReconnection)
{
    // A fresh process: no other test has touched the state there.
    palisor::testing::runInForkedChild([] {},
                                       [] {
                                           ConnectionState& state = ConnectionState::instance();
                                           EXPECT_TRUE(state.isDisconnected());
                                           state.setDisconnected(false);
                                           EXPECT_FALSE(ConnectionState::instance().isDisconnected());
                                           EXPECT_TRUE(state.takeResynchronisation())
                                               << "an answer before the long poll's connection owes it still";
                                           EXPECT_FALSE(state.takeResynchronisation()) << "owed once";
                                           state.setDisconnected(true);
                                           EXPECT_TRUE(state.isDisconnected());
                                           state.setDisconnected(false);
                                           EXPECT_TRUE(state.takeResynchronisation()) << "owed by the loss";
                                       });
}

} // namespace
