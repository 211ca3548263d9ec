#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/util/reflection.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "support/private_shm.h"
#include "workflow/handler_action.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::eventually;
using palisor::testing::expectError;
using namespace DedupEngine;
namespace DedupError = orvik::exception::DedupEngine;

namespace {

const std::string Workflow = PERENNA_DEDUP_TEST_WORKFLOW;
const std::string UnlinkKey = "Unlink";

bool waitUntilEnded(const Handler& handler)
{
    return eventually([&] { return !std::get<0>(handler.getProgress()); });
}

// The class name of what checkExitStatus throws, empty when it returns.
std::string thrownClass(const Handler& handler)
{
    try {
        handler.checkExitStatus();
        return "";
    } catch (const orvik::exception::Exception& e) {
        return orvik::reflection::GetTypeNameByTypeInfo(typeid(e));
    }
}

template <typename E> std::string nameOf()
{
    return orvik::reflection::GetTypeNameByTypeInfo(typeid(E));
}

} // namespace

TEST(ActionHandlerTest, KeysAndPaths)
{
    EXPECT_EQ(getActionKey(Action::Unlink), "Unlink");
    EXPECT_EQ(getActionKey(Action::IntegrityCheck), "IntegrityCheck");
    for (const int other : {0, 3, -1}) {
        EXPECT_EQ(getActionKey(static_cast<Action>(other)), "") << other;
    }
    EXPECT_EQ(make_prog_key(0, 0), "0-0.prog");
    EXPECT_EQ(make_prog_key(4294967295u, 18446744073709551615ull), "4294967295-18446744073709551615.prog");
    EXPECT_EQ(make_prog_key(1234, 1700000000), "1234-1700000000.prog");
    EXPECT_EQ(Handler::getActionExePath().str(), Workflow);
}

TEST(ActionHandlerTest, ProgressRunsFromZeroToHundred)
{
    inPrivateShm([] {
        Handler handler(Workflow, {"progress", "0"}, UnlinkKey);
        EXPECT_EQ(handler.getProgress(), std::make_tuple(true, 0u, 0.0f));
        handler.launch();
        std::vector<float> seen;
        ASSERT_TRUE(eventually([&] {
            const auto [alive, stage, percent] = handler.getProgress();
            EXPECT_TRUE(alive);
            if (percent > 0) {
                EXPECT_EQ(stage, 3u);
            }
            if (seen.empty() || seen.back() != percent) {
                seen.push_back(percent);
            }
            return percent == 100.0f;
        }));
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_GT(seen.size(), 2u);
        // Once it has counted everything the program echoes what it reads, up to a '.'.
        handler.pipeWrite("xy", 2);
        char echoed[2] = {};
        EXPECT_EQ(handler.pipeRead(echoed, sizeof echoed), 2u);
        EXPECT_EQ(std::string(echoed, sizeof echoed), "xy");
        handler.pipeWrite(".", 1);
        ASSERT_TRUE(waitUntilEnded(handler));
        EXPECT_EQ(handler.getProgress(), std::make_tuple(false, 3u, 100.0f));
        EXPECT_EQ(handler.getExitStatus(), ExitStatus::Success);
        EXPECT_NO_THROW(handler.checkExitStatus());
    });
}

TEST(ActionHandlerTest, ExitCodesBecomeExceptions)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {0, ""},
        {1, nameOf<DedupError::DedupException>()},
        {2, nameOf<DedupError::Canceled>()},
        {3, nameOf<orvik::exception::NoPerm>()},
        {4, nameOf<orvik::exception::NoSpace>()},
        {5, nameOf<orvik::exception::NoQuota>()},
        {6, nameOf<orvik::exception::DataCorrupt>()},
        {7, nameOf<DedupError::NotSupportOlderVersion>()},
        {8, nameOf<DedupError::NotSupportNewerVersion>()},
        {9, nameOf<DedupError::ServerBusy>()},
        {10, nameOf<DedupError::ServerBusyWrite>()},
        {11, nameOf<DedupError::ServerBusyUnlink>()},
        {12, nameOf<DedupError::ServerBusyUpgrade>()},
        {13, nameOf<DedupError::ServerBusyIntegrityCheck>()},
        {14, nameOf<DedupError::DedupException>()},
        {42, nameOf<DedupError::DedupException>()},
    };
    inPrivateShm([&] {
        for (const auto& [code, exceptionClass] : cases) {
            SCOPED_TRACE(code);
            Handler handler(Workflow, {"exit", std::to_string(code)}, UnlinkKey);
            EXPECT_EQ(handler.getExitStatus(), ExitStatus::Unknown);
            handler.launch();
            ASSERT_TRUE(waitUntilEnded(handler));
            EXPECT_EQ(static_cast<int>(handler.getExitStatus()), code);
            EXPECT_EQ(thrownClass(handler), exceptionClass);
        }
    });
}

TEST(ActionHandlerTest, FailureMessageIsTheCommandLine)
{
    inPrivateShm([] {
        Handler handler(Workflow, {"exit", "42"}, UnlinkKey);
        handler.launch();
        ASSERT_TRUE(waitUntilEnded(handler));
        expectError<DedupError::DedupException>([&] { handler.checkExitStatus(); }, " " + Workflow + " exit 42 ");
    });
}

TEST(ActionHandlerTest, HowTheProgramWasEndedDecidesItsStatus)
{
    const std::vector<std::pair<int, ExitStatus>> cases = {
        {SIGTERM, ExitStatus::Canceled},
        {SIGKILL, ExitStatus::Unknown},
        {SIGSEGV, ExitStatus::Unknown},
    };
    inPrivateShm([&] {
        for (const auto& [signum, status] : cases) {
            SCOPED_TRACE(signum);
            Handler handler(Workflow, {"signal", std::to_string(signum)}, UnlinkKey);
            handler.launch();
            ASSERT_TRUE(waitUntilEnded(handler));
            EXPECT_EQ(handler.getExitStatus(), status);
        }
    });
}

TEST(ActionHandlerTest, CancelTerminatesTheProgram)
{
    inPrivateShm([] {
        Handler handler(Workflow, {"sleep"}, UnlinkKey);
        handler.launch();
        const auto start = std::chrono::steady_clock::now();
        handler.cancel();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_FALSE(std::get<0>(handler.getProgress()));
        EXPECT_EQ(handler.getExitStatus(), ExitStatus::Canceled);
        EXPECT_EQ(thrownClass(handler), nameOf<DedupError::Canceled>());
        handler.cancel();
        expectError<orvik::exception::Disconnect>([&] { handler.launch(); }, "child process not found");
        char byte = 0;
        expectError<orvik::exception::Disconnect>([&] { handler.pipeRead(&byte, 1); }, "child process not found");
    });
}

TEST(ActionHandlerTest, OtherChildrenDoNotEndTheProgram)
{
    inPrivateShm([] {
        Handler handler(Workflow, {"sleep"}, UnlinkKey);
        handler.launch();
        const pid_t other = ::fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            ::_exit(0);
        }
        int status = 0;
        // Reaped by its owner after the program's handler has seen its SIGCHLD.
        ASSERT_EQ(::waitpid(other, &status, 0), other);
        EXPECT_TRUE(std::get<0>(handler.getProgress()));
        EXPECT_EQ(handler.getExitStatus(), ExitStatus::Unknown);
        handler.cancel();
        EXPECT_EQ(handler.getExitStatus(), ExitStatus::Canceled);
    });
}

TEST(ActionHandlerTest, GreetingWithoutProgressRecord)
{
    inPrivateShm([] {
        Handler handler(Workflow, {"noprogress"}, UnlinkKey);
        EXPECT_EQ(handler.getProgress(), std::make_tuple(true, 0u, 0.0f));
        handler.launch();
        ASSERT_TRUE(waitUntilEnded(handler));
        EXPECT_EQ(handler.getProgress(), std::make_tuple(false, 0u, 0.0f));
        EXPECT_EQ(handler.getExitStatus(), ExitStatus::Success);
    });
}

TEST(ActionHandlerTest, BadGreetingsAreRefused)
{
    inPrivateShm([] {
        expectError<DedupError::FailedConnect>([] { Handler(Workflow, {"wrongkey"}, UnlinkKey); },
                                               "Invalid connection string[Wrong!]");
        // Nothing is read for an empty key.
        expectError<DedupError::FailedConnect>(
            [] {
                Handler(Workflow, {"progress", "0"}, getActionKey(Action::None));
            },
            "Invalid connection string[]");
        // The greeting "Unlink" and its time, read as the start of another key.
        EXPECT_THROW(Handler(Workflow, {"exit", "0"}, getActionKey(Action::IntegrityCheck)), DedupError::FailedConnect);
        // Depending on when its end is noticed, a silent program is a bad greeting or a lost child.
        try {
            Handler(Workflow, {"nogreeting"}, UnlinkKey);
            ADD_FAILURE() << "a program that never greets was accepted";
        } catch (const DedupError::FailedConnect& e) {
            EXPECT_TRUE(std::string(e.what()).ends_with("Invalid connection string[]")) << e.what();
        } catch (const orvik::exception::Disconnect& e) {
            EXPECT_TRUE(std::string(e.what()).ends_with("child process not found")) << e.what();
        }
    });
}

TEST(ActionHandlerTest, MissingProgramIsReported)
{
    const std::string missing = Workflow + "-missing";
    expectError<orvik::exception::FileNotExist>([&] { Handler(missing, {}, UnlinkKey); },
                                                "binary not exist [" + missing + "]");
}
