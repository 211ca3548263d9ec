/*
 * Checks that `recv` on a socket pair returns -1 through its cancel flag, first with the flag
 * already set and then with a second thread raising it during the wait. Nothing is ever written to
 * either pair.
 */
#include "perenna-client/domain_ipc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

// The cancel flag, read before every wait of at most one second, ends a receive that gets no data.
TEST(DomainIpcThreadsTest, CancelFlagEndsAWaitingReceive)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::atomic<bool> cancel{true};
    std::string text;
    EXPECT_EQ(DomainIpc::IpcClient::recv(pair[0], text, &cancel), -1) << "set before: at once";

    ::close(pair[0]);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair + 0), 0);
    cancel = false;
    const auto start = std::chrono::steady_clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel = true;
    });
    EXPECT_EQ(DomainIpc::IpcClient::recv(pair[0], text, &cancel), -1);
    canceller.join();
    // The flag rises after 50 ms but is read only between waits, so about one second is normal and
    // 2.5 s leaves slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    ::close(pair[0]);
    ::close(pair[1]);
}
