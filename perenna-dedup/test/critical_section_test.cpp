/*
 * Checks when a CriticalSection grants, holds back or refuses Shared, Exclusive and Preempt
 * guards. Shared guards can hold the section together, the other kinds hold it alone. A waiting
 * Preempt request, unlike a waiting Exclusive one, also holds back later Shared requests until it
 * is served or times out. Guards acquire in their constructor and release in their destructor, so
 * the tests steer the order through scopes, std::optional::reset and waits until another thread is
 * seen to have made its request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/thread_state.h"
#include "util/critical_section.h"

using orvik::CriticalSection;
using orvik::Wait;
using palisor::testing::eventually;
using palisor::testing::expectError;
using Lock = orvik::CriticalSection::Lock;
using Guard = orvik::CriticalSection::Guard;
using namespace std::chrono_literals;

namespace {

// Whether a guard of this kind is granted right now.
bool grantedNow(CriticalSection& section, Lock lock)
{
    // The guard is released again on return, so a successful probe does not keep the section. Only
    // Timeout counts as a refusal; another exception passes on to the test.
    try {
        Guard guard(lock, Wait::NoneBlock, section);
        return true;
    } catch (const orvik::exception::Timeout&) {
        return false;
    }
}

} // namespace

TEST(CriticalSectionTest, FreeSectionGrantsAtOnceAndOwnedOneTimesOutAtOnce)
{
    CriticalSection section;
    for (const Lock lock : {Lock::Shared, Lock::Exclusive, Lock::Preempt}) {
        SCOPED_TRACE(static_cast<int>(lock));
        EXPECT_TRUE(grantedNow(section, lock));
    }
    {
        Guard first(Lock::Shared, Wait::NoneBlock, section);
        Guard second(Lock::Shared, Wait::NoneBlock, section);
        EXPECT_TRUE(grantedNow(section, Lock::Shared));
        EXPECT_FALSE(grantedNow(section, Lock::Exclusive));
        EXPECT_FALSE(grantedNow(section, Lock::Preempt));
    }
    {
        Guard owner(Lock::Exclusive, Wait::Perennial, section);
        for (const Lock lock : {Lock::Shared, Lock::Exclusive, Lock::Preempt}) {
            EXPECT_FALSE(grantedNow(section, lock));
        }
        const auto start = std::chrono::steady_clock::now();
        // The clock is read before the request, so the measured time includes the full wait and a
        // timeout that came too early would show.
        EXPECT_THROW(Guard(Lock::Shared, 30, section), orvik::exception::Timeout);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    }
    EXPECT_TRUE(grantedNow(section, Lock::Exclusive)) << "every guard released what it held";
}

TEST(CriticalSectionTest, NegativeTimeoutIsRefusedWithoutCounting)
{
    CriticalSection section;
    for (const Lock lock : {Lock::Shared, Lock::Exclusive, Lock::Preempt}) {
        expectError<orvik::exception::InvalidArgument>([&] { Guard guard(lock, -1, section); },
                                                       " Bad guard timeout[-1]");
    }
    EXPECT_TRUE(grantedNow(section, Lock::Shared)) << "a refused Preempt request must not stay counted";
    EXPECT_TRUE(grantedNow(section, Lock::Exclusive));
}

TEST(CriticalSectionTest, ExclusiveWaitsForSharedHoldersWithoutHoldingNewOnesBack)
{
    CriticalSection section;
    // The optional lets the test release this guard at a chosen point, while the writer is still
    // waiting.
    std::optional<Guard> reader;
    reader.emplace(Lock::Shared, Wait::Perennial, section);
    std::atomic<bool> writerIn = false;
    std::atomic<pid_t> writerTid{0};
    std::thread writer([&] {
        writerTid = palisor::testing::currentThreadId();
        Guard guard(Lock::Exclusive, Wait::Perennial, section);
        writerIn = true;
    });
    // Without this step the probes below could run before the writer has made its request, and
    // would then prove nothing.
    EXPECT_TRUE(palisor::testing::reachesItsWait(writerTid)) << "the writer never reached its wait";
    EXPECT_FALSE(writerIn);
    EXPECT_TRUE(grantedNow(section, Lock::Shared)) << "a waiting Exclusive request holds no Shared one back";
    reader.reset();
    writer.join();
    EXPECT_TRUE(writerIn);
}

TEST(CriticalSectionTest, WaitingPreemptHoldsBackLaterHoldersAndIsServedFirst)
{
    CriticalSection section;
    std::optional<Guard> reader;
    reader.emplace(Lock::Shared, Wait::Perennial, section);

    std::mutex orderMutex;
    std::vector<std::string> order;
    // Both threads record while they still hold their guard, so the vector shows the order in
    // which the guards were granted.
    const auto record = [&](const char* who) {
        std::lock_guard locked(orderMutex);
        order.emplace_back(who);
    };
    std::thread preempt([&] {
        Guard guard(Lock::Preempt, Wait::Perennial, section);
        record("preempt");
    });
    // The reader holds a Shared guard, which alone would let the probe in. A refusal therefore
    // shows that the Preempt request is registered, and the late reader must not start before
    // that.
    ASSERT_TRUE(eventually([&] { return !grantedNow(section, Lock::Shared); }))
        << "a waiting Preempt request must hold back a new Shared one";
    EXPECT_FALSE(grantedNow(section, Lock::Exclusive));
    std::thread lateReader([&] {
        Guard guard(Lock::Shared, Wait::Perennial, section);
        record("shared");
    });
    reader.reset();
    preempt.join();
    lateReader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"preempt", "shared"}));
}

TEST(CriticalSectionTest, TimedOutPreemptWithdrawsAndReleasesTheHoldersItHeldBack)
{
    CriticalSection section;
    std::optional<Guard> reader;
    reader.emplace(Lock::Shared, Wait::Perennial, section);

    std::promise<void> preemptFailed;
    std::thread preempt([&] {
        EXPECT_THROW(Guard(Lock::Preempt, 200, section), orvik::exception::Timeout);
        preemptFailed.set_value();
    });
    // The poll has to see the request within its 200 ms. The late reader starts only afterwards,
    // so that it comes behind the Preempt request.
    ASSERT_TRUE(eventually([&] { return !grantedNow(section, Lock::Shared); }));
    std::promise<void> lateReaderIn;
    std::thread lateReader([&] {
        Guard guard(Lock::Shared, Wait::Perennial, section);
        lateReaderIn.set_value();
    });
    preemptFailed.get_future().wait();
    // The first reader still holds the section: only the withdrawn request can have let this one in.
    EXPECT_EQ(lateReaderIn.get_future().wait_for(5s), std::future_status::ready);
    reader.reset();
    preempt.join();
    lateReader.join();
    EXPECT_TRUE(grantedNow(section, Lock::Shared)) << "the Preempt count is back where it was";
}

TEST(CriticalSectionTest, HooksRunBeforeTheTimeoutAndBeforeTheRelease)
{
    CriticalSection section;
    std::vector<std::pair<uint32_t, bool>> timeouts;
    int releases = 0;
    CriticalSection::Hook hook;
    hook.beforeTimeoutThrown = [&](uint32_t preemptCount, bool exclusive) {
        timeouts.emplace_back(preemptCount, exclusive);
    };
    hook.beforeGuardRelease = [&] { ++releases; };
    {
        Guard owner(Lock::Exclusive, Wait::NoneBlock, section, hook);
        // The request is already withdrawn when the timeout hook runs, hence the count of 0
        // expected below, while true reflects the Exclusive owner. The failed guard never held the
        // section, so it runs no release hook.
        EXPECT_THROW(Guard(Lock::Preempt, 10, section, hook), orvik::exception::Timeout);
        EXPECT_EQ(releases, 0);
    }
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(timeouts, (std::vector<std::pair<uint32_t, bool>>{{0u, true}}));
}
