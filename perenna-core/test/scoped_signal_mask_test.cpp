/*
 * Checks that orvik::ScopedSignalMask replaces the calling thread's signal mask and puts the old
 * one back. Each test body runs on a fresh thread, sets a known starting mask, opens a scope with
 * the mask object and reads the mask through isBlocked. The first test also counts real SIGTERM
 * deliveries through a handler, which is process-wide and so is saved and put back around the
 * thread.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "scoped_resource/scoped_signal_mask.h"

namespace {

std::atomic<int> deliveredTerm{0};

void countTerm(int)
{
    deliveredTerm.fetch_add(1);
}

bool isBlocked(int signal)
{
    sigset_t current;
    // With a null new set the first argument is ignored, so this only reads the mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    return sigismember(&current, signal) == 1;
}

// Runs on a thread of its own so the test's main thread keeps its mask whatever happens.
template <typename Body> void onFreshThread(Body body)
{
    std::thread(body).join();
}

TEST(ScopedSignalMaskTest, BlocksTheListedSignalsAndDeliversPendingOnesAfterwards)
{
    struct sigaction handler {};
    struct sigaction previous {};
    handler.sa_handler = countTerm;
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &handler, &previous), 0);
    deliveredTerm = 0;

    onFreshThread([] {
        // A new thread inherits its creator's mask, so it is cleared to give a known start.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        {
            orvik::ScopedSignalMask mask({SIGINT, SIGTERM});
            EXPECT_TRUE(isBlocked(SIGINT));
            EXPECT_TRUE(isBlocked(SIGTERM));
            EXPECT_FALSE(isBlocked(SIGUSR1));
            // Aimed at this thread, so the signal stays pending here until the mask object goes
            // out of scope.
            pthread_kill(pthread_self(), SIGTERM);
            EXPECT_EQ(deliveredTerm.load(), 0) << "delivered while blocked";
        }
        EXPECT_EQ(deliveredTerm.load(), 1) << "the pending signal comes in when the old mask is back";
        EXPECT_FALSE(isBlocked(SIGTERM));
    });
    sigaction(SIGTERM, &previous, nullptr);
}

TEST(ScopedSignalMaskTest, SetsRatherThanAddsAndRestoresEvenAfterAnExplicitReset)
{
    onFreshThread([] {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_SETMASK, &usr1, nullptr);
        {
            orvik::ScopedSignalMask mask({});
            EXPECT_FALSE(isBlocked(SIGUSR1)) << "an empty list unblocks what was blocked";
            mask.resetMask();
            EXPECT_TRUE(isBlocked(SIGUSR1));
            // Unblocking again after the reset lets the last check tell the destructor's restore
            // from the earlier one.
            pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
        }
        EXPECT_TRUE(isBlocked(SIGUSR1)) << "the destructor restores the mask once more";
    });
}

} // namespace
