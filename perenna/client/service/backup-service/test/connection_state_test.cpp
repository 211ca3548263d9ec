// The process-wide view of the connection to the management server.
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
                                           state.setDisconnected(true);
                                           EXPECT_TRUE(state.isDisconnected());
                                       });
}

} // namespace
