#include "orvik/process/scoped_sigaction.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "orvik/exception/exception"

namespace {

using orvik::process::SaFlagOp;
using orvik::process::ScopedSigAction;
using orvik::process::SigMaskOp;

// Who ran, in order, written from signal context.
std::array<char, 32> gCalls;
std::atomic<size_t> gCallCount{0};
std::atomic<int> gInfoSigno{0};

void recordCall(char who)
{
    const size_t slot = gCallCount.fetch_add(1);
    if (slot < gCalls.size()) {
        gCalls[slot] = who;
    }
}

std::string calls()
{
    return std::string(gCalls.data(), std::min(gCallCount.load(), gCalls.size()));
}

void plainHandler(int)
{
    recordCall('P');
}

void infoHandler(int, siginfo_t* info, void*)
{
    gInfoSigno = info != nullptr ? info->si_signo : -1;
    recordCall('I');
}

struct sigaction currentAction(int signum)
{
    struct sigaction action {};
    sigaction(signum, nullptr, &action);
    return action;
}

sigset_t currentMask()
{
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

void installPlain(int signum, void (*handler)(int), int flags = 0)
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(signum, &action, nullptr), 0);
}

// Puts the test's signals and the thread's mask back whatever happens in a test.
class ScopedSigActionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gCallCount = 0;
        gInfoSigno = 0;
        for (size_t i = 0; i < kTouched.size(); ++i) {
            sigaction(kTouched[i], nullptr, &_saved[i]);
        }
        _savedMask = currentMask();
    }

    void TearDown() override
    {
        for (size_t i = 0; i < kTouched.size(); ++i) {
            sigaction(kTouched[i], &_saved[i], nullptr);
        }
        sigprocmask(SIG_SETMASK, &_savedMask, nullptr);
    }

    static constexpr std::array<int, 5> kTouched{SIGTERM, SIGINT, SIGCHLD, SIGUSR1, SIGUSR2};
    std::array<struct sigaction, kTouched.size()> _saved{};
    sigset_t _savedMask{};
};

TEST_F(ScopedSigActionTest, HandlerScopesRunNewestFirstEachFollowedByThePreviousHandlerOnce)
{
    installPlain(SIGTERM, &plainHandler);
    ScopedSigAction older({SIGTERM}, [](int) { recordCall('O'); });
    {
        ScopedSigAction newer({SIGTERM}, [](int) { recordCall('N'); });
        raise(SIGTERM);
        EXPECT_EQ(calls(), "NOP");
    }
    gCallCount = 0;
    raise(SIGTERM);
    EXPECT_EQ(calls(), "OP");

    older.rollback();
    EXPECT_EQ(currentAction(SIGTERM).sa_handler, &plainHandler);
    gCallCount = 0;
    raise(SIGTERM);
    EXPECT_EQ(calls(), "P");
}

TEST_F(ScopedSigActionTest, HandlerScopeOverDefaultActionCatchesTheSignalUntilRollback)
{
    installPlain(SIGINT, SIG_DFL);
    ScopedSigAction scope({SIGINT}, [](int) { recordCall('H'); });
    raise(SIGINT); // the default action would end the test process
    EXPECT_EQ(calls(), "H");

    scope.rollback();
    EXPECT_EQ(currentAction(SIGINT).sa_handler, SIG_DFL);
}

TEST_F(ScopedSigActionTest, PreviousThreeArgumentHandlerIsChainedWithItsSignalInformation)
{
    struct sigaction action {};
    action.sa_sigaction = &infoHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

    ScopedSigAction scope({SIGUSR1}, [](int) { recordCall('H'); });
    raise(SIGUSR1);
    EXPECT_EQ(calls(), "HI");
    EXPECT_EQ(gInfoSigno.load(), SIGUSR1);
}

TEST_F(ScopedSigActionTest, HandlerScopeWithFlagsSetsThemAndRestoresTheOldOnes)
{
    installPlain(SIGUSR1, &plainHandler, SA_RESTART);
    {
        ScopedSigAction scope({SIGUSR1}, SA_NODEFER, [](int) { recordCall('H'); });
        const int flags = currentAction(SIGUSR1).sa_flags;
        EXPECT_NE(flags & SA_NODEFER, 0);
        EXPECT_EQ(flags & SA_RESTART, 0);
        raise(SIGUSR1);
        EXPECT_EQ(calls(), "HP");
    }
    const struct sigaction restored = currentAction(SIGUSR1);
    EXPECT_EQ(restored.sa_handler, &plainHandler);
    EXPECT_EQ(restored.sa_flags & (SA_RESTART | SA_NODEFER), SA_RESTART);
}

struct FlagCase {
    const char* name;
    SaFlagOp op;
    int given;
    int expected; // within kWatched
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FlagCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr int kWatched = SA_NOCLDWAIT | SA_RESTART | SA_NODEFER;

class ScopedSigActionFlagTest : public ScopedSigActionTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(ScopedSigActionFlagTest, FlagScopeChangesOnlyTheFlagsAndRegistersNothing)
{
    const FlagCase& c = GetParam();
    installPlain(SIGCHLD, &plainHandler, SA_NOCLDWAIT | SA_RESTART);
    {
        ScopedSigAction scope({SIGCHLD}, c.given, c.op);
        const struct sigaction changed = currentAction(SIGCHLD);
        EXPECT_EQ(changed.sa_flags & kWatched, c.expected);
        EXPECT_EQ(changed.sa_handler, &plainHandler);
        raise(SIGCHLD);
        EXPECT_EQ(calls(), "P"); // straight to the handler, no dispatcher in between
    }
    EXPECT_EQ(currentAction(SIGCHLD).sa_flags & kWatched, SA_NOCLDWAIT | SA_RESTART);
}

INSTANTIATE_TEST_SUITE_P(Ops, ScopedSigActionFlagTest,
                         ::testing::Values(FlagCase{"None", SaFlagOp::NONE, SA_NODEFER, SA_NOCLDWAIT | SA_RESTART},
                                           FlagCase{"Set", SaFlagOp::SET, SA_NODEFER, SA_NODEFER},
                                           FlagCase{"Add", SaFlagOp::ADD, SA_NODEFER,
                                                    SA_NOCLDWAIT | SA_RESTART | SA_NODEFER},
                                           FlagCase{"Remove", SaFlagOp::REMOVE, SA_NOCLDWAIT, SA_RESTART}),
                         [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

struct MaskCase {
    const char* name;
    SigMaskOp op;
    std::set<int> signals;
    bool usr1Blocked;
    bool usr2Blocked;
};

void PrintTo(const MaskCase& c, std::ostream* os)
{
    *os << c.name;
}

class ScopedSigActionMaskTest : public ScopedSigActionTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(ScopedSigActionMaskTest, MaskScopeChangesTheThreadMaskUntilRollback)
{
    const MaskCase& c = GetParam();
    sigset_t start;
    sigemptyset(&start);
    sigaddset(&start, SIGUSR1);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &start, nullptr), 0);
    {
        ScopedSigAction scope(c.signals, c.op);
        const sigset_t mask = currentMask();
        EXPECT_EQ(sigismember(&mask, SIGUSR1) == 1, c.usr1Blocked);
        EXPECT_EQ(sigismember(&mask, SIGUSR2) == 1, c.usr2Blocked);
        if (c.op == SigMaskOp::SET && c.signals.empty()) {
            EXPECT_TRUE(sigisemptyset(&mask));
        }
    }
    const sigset_t restored = currentMask();
    EXPECT_EQ(sigismember(&restored, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&restored, SIGUSR2), 0);
}

INSTANTIATE_TEST_SUITE_P(Ops, ScopedSigActionMaskTest,
                         ::testing::Values(MaskCase{"SetEmptyUnblocksAll", SigMaskOp::SET, {}, false, false},
                                           MaskCase{"SetExactly", SigMaskOp::SET, {SIGUSR2}, false, true},
                                           MaskCase{"Block", SigMaskOp::BLOCK, {SIGUSR2}, true, true},
                                           MaskCase{"Unblock", SigMaskOp::UNBLOCK, {SIGUSR1}, false, false},
                                           MaskCase{"NoneChangesNothing", SigMaskOp::NONE, {SIGUSR2}, true, false},
                                           MaskCase{
                                               "UnknownOpBlocks", static_cast<SigMaskOp>(42), {SIGUSR2}, true, true}),
                         [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

TEST_F(ScopedSigActionTest, SecondRollbackAndTheDestructorAfterRollbackChangeNothing)
{
    installPlain(SIGUSR1, &plainHandler);
    const sigset_t maskBefore = currentMask();
    {
        ScopedSigAction scope({SIGUSR1}, [](int) { recordCall('H'); });
        scope.rollback();
        EXPECT_EQ(currentAction(SIGUSR1).sa_handler, &plainHandler);

        installPlain(SIGUSR1, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        scope.rollback();
        EXPECT_EQ(currentAction(SIGUSR1).sa_handler, SIG_IGN);
    }
    EXPECT_EQ(currentAction(SIGUSR1).sa_handler, SIG_IGN);
    const sigset_t maskAfter = currentMask();
    EXPECT_EQ(sigismember(&maskAfter, SIGUSR2), 1);
    EXPECT_EQ(sigismember(&maskBefore, SIGUSR2), 0);
}

TEST_F(ScopedSigActionTest, OlderHandlerScopeReleasedFirstRestoresItsActionsAndLeavesTheRegistry)
{
    installPlain(SIGTERM, &plainHandler);
    auto older = std::make_unique<ScopedSigAction>(std::set<int>{SIGTERM}, [](int) { recordCall('O'); });
    ScopedSigAction newer({SIGTERM}, [](int) { recordCall('N'); });

    try {
        older->rollback();
        FAIL() << "the older scope is not the newest";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "free block not on the top");
    }
    EXPECT_EQ(currentAction(SIGTERM).sa_handler, &plainHandler);
    older.reset(); // swallows the same refusal and unlinks the record it frees

    // The newer scope puts back what it found, the dispatcher; no freed scope may be reached.
    newer.rollback();
    raise(SIGTERM);
    EXPECT_EQ(calls(), "");
}

TEST_F(ScopedSigActionTest, FailedConstructionLeavesActionsMaskAndRegistryAsTheyWere)
{
    installPlain(SIGINT, &plainHandler);
    const sigset_t maskBefore = currentMask();
    try {
        ScopedSigAction scope({SIGINT, SIGKILL}, [](int) { recordCall('H'); });
        FAIL() << "SIGKILL cannot be caught";
    } catch (const orvik::exception::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("sigaction failed, signum[9]"), std::string::npos) << e.what();
        EXPECT_EQ(e.getErrorCode(), EINVAL);
    }
    EXPECT_EQ(currentAction(SIGINT).sa_handler, &plainHandler);
    const sigset_t maskAfter = currentMask();
    EXPECT_EQ(sigismember(&maskAfter, SIGINT), sigismember(&maskBefore, SIGINT));
    raise(SIGINT);
    EXPECT_EQ(calls(), "P");
}

TEST_F(ScopedSigActionTest, InvalidSignalNumberIsRefusedWhenTheSetIsBuilt)
{
    const sigset_t maskBefore = currentMask();
    try {
        ScopedSigAction scope({SIGUSR1, 100000}, SigMaskOp::BLOCK);
        FAIL() << "100000 is no signal";
    } catch (const orvik::exception::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("sigaddset failed, signum[100000]"), std::string::npos) << e.what();
    }
    const sigset_t maskAfter = currentMask();
    EXPECT_EQ(sigismember(&maskAfter, SIGUSR1), sigismember(&maskBefore, SIGUSR1));
}

} // namespace
