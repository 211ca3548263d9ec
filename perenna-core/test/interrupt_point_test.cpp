/*
 * Checks interrupt points, named places in the code where an instruction file under /tmp can make
 * the process touch a file, sleep, wait or throw. The first tests use Protocol directly for entry
 * counts, preconditions and the order of actions. The later ones arm a point with an instruction
 * and call the hook, by itself or through library code, inside private mounts so that the real
 * /tmp is left alone. The hook obeys only instructions that other users could not have written, so
 * trustTmp comes before arming wherever it is meant to act.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/fmt/json.h"
#include "orvik/os/fs_util.h"
#include "orvik/process/subprocess.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "support/armed_interrupt_point.h"
#include "support/thrown.h"

namespace {

using orvik::Util::InterruptPoint::Protocol;
using orvik::Util::InterruptPoint::ProtocolParam;
using orvik::Util::InterruptPoint::setInterruptPoint;
using orvik::Util::InterruptPoint::throw_from_exception_name;
using Action = ProtocolParam::Action;
using Precondition = ProtocolParam::Precondition;
using Sleeps = palisor::testing::SleepRecorder<&orvik::setSleepHook>;

// Works on its own copy, so the caller can start from the same protocol for each entry. It only
// counts up: a protocol already at or past `entry` comes back as it was.
Protocol atEntry(Protocol protocol, uint32_t entry)
{
    while (protocol.getCurrentEntryCount() < entry) {
        protocol.addCurrentEntryCount();
    }
    return protocol;
}

TEST(InterruptPoint, InstructionPathIsFixedUnderTmp)
{
    // Hashing the point's name gives a file name of fixed length without special characters, even
    // for names with colons such as `Worker::TimerStopProcess`.
    EXPECT_EQ(orvik::Util::InterruptPoint::getInstructionPath("DuTraversal").str(),
              "/tmp/unittest_interrupt_" + orvik::getMD5Hex("DuTraversal") + ".json");
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [] { orvik::Util::InterruptPoint::getInstructionPath(""); }, "empty input []");
}

TEST(InterruptPoint, DocumentNeedsThePointName)
{
    // A null document and an empty object are refused alike, since neither holds the name of the
    // point.
    palisor::testing::expectError<orvik::exception::Exception>([] { Protocol{Json::Value()}; },
                                                               "invalid interrupt point");
    palisor::testing::expectError<orvik::exception::Exception>([] { Protocol{Json::Value(Json::objectValue)}; },
                                                               "invalid interrupt point");
    const Protocol protocol("Worker::TimerStopProcess", ProtocolParam::CreateWithoutPrecondition(Action::Create()));
    EXPECT_TRUE(protocol.isInterruptPointMatch("Worker::TimerStopProcess"));
    // Names are compared with case.
    EXPECT_FALSE(protocol.isInterruptPointMatch("worker::timerstopprocess"));
}

TEST(InterruptPoint, EntryCountStartsAbsentAndCountsUp)
{
    Protocol protocol("P", ProtocolParam::CreateWithoutPrecondition(Action::Create()));
    // A missing count reads as 0. Once counted it is part of the document, so it survives being
    // written and read again.
    EXPECT_EQ(protocol.getCurrentEntryCount(), 0u);
    protocol.addCurrentEntryCount();
    protocol.addCurrentEntryCount();
    EXPECT_EQ(protocol.toJson()["current_entry_count"].asUInt(), 2u);
    EXPECT_EQ(Protocol(protocol.toJson()).getCurrentEntryCount(), 2u);
}

TEST(InterruptPoint, PreconditionTable)
{
    // Entry 0, before anything was counted, satisfies every row. When both counts are set, either
    // is enough: entry count 5 with until 2 holds at 1, 2 and 5, but not at 3 or 4.
    struct Case {
        Precondition precondition;
        std::vector<uint32_t> satisfiedAt;
    };
    const Case cases[] = {
        {Precondition::Create(), {0, 1, 2, 3, 4, 5}},
        {Precondition::Create().withEntryCount(3), {0, 3}},
        {Precondition::Create().withDoUntilEntryCount(3), {0, 1, 2, 3}},
        {Precondition::Create().withEntryCount(5).withDoUntilEntryCount(2), {0, 1, 2, 5}},
    };
    for (const Case& c : cases) {
        const Protocol protocol("P", ProtocolParam(c.precondition, Action::Create()));
        std::vector<uint32_t> satisfied;
        for (uint32_t entry = 0; entry <= 5; ++entry) {
            if (atEntry(protocol, entry).isPreConditionSatisfied()) {
                satisfied.push_back(entry);
            }
        }
        EXPECT_EQ(satisfied, c.satisfiedAt) << orvik::fmt::to_string(protocol.toJson());
    }
}

TEST(InterruptPoint, EveryErrorClassIsThrownByItsRunTimeTypeName)
{
    struct Case {
        std::string typeName;
        std::string readableName;
    };
    std::vector<Case> cases;
// Each ORVIK_ list applies the macro to its classes, so a class added to a list gets its case here
// without further work. `#Name` gives the readable name; `Base` is taken only because the lists
// pass two arguments.
#define LOCAL_CASE(Name, Base) cases.push_back({typeid(orvik::exception::Name).name(), #Name});
#define SERVER_CASE(Name, Base) cases.push_back({typeid(orvik::exception::server::Name).name(), "server::" #Name});
    ORVIK_LOCAL_EXCEPTIONS(LOCAL_CASE)
    ORVIK_SERVER_STATUS_EXCEPTIONS(SERVER_CASE)
    ORVIK_SERVER_TYPED_EXCEPTIONS(SERVER_CASE)
#undef LOCAL_CASE
#undef SERVER_CASE
    cases.push_back({typeid(orvik::exception::server::ServerException).name(), "server::ServerException"});
    cases.push_back({typeid(orvik::exception::Exception).name(), "Exception"});

    for (const Case& c : cases) {
        const auto thrown = core_test::thrownBy([&] { throw_from_exception_name(c.typeName, "100% fake"); });
        ASSERT_TRUE(thrown) << c.typeName;
        EXPECT_EQ(thrown->name, "orvik::exception::" + c.readableName);
        // A message used as a format string would lose or misread its percent sign.
        EXPECT_EQ(thrown->message, "100% fake") << "no prefix, no formatting";
        EXPECT_EQ(thrown->errorCode, 0);
    }
    // The error code is 0 for all of these classes, so the gRPC status is checked separately: it
    // has to come from the class that was named.
    const auto status = core_test::thrownBy(
        [] { throw_from_exception_name(typeid(orvik::exception::server::VaultNotMounted).name(), "m"); });
    EXPECT_NE(status->status, grpc::StatusCode::OK) << "the class sets its own status";

    // This class stands outside the three lists and in another namespace, so it needs its own
    // check. Only its type matters; the message is not compared.
    EXPECT_THROW(throw_from_exception_name(typeid(orvik::process::TimedOutException).name(), "ignored"),
                 orvik::process::TimedOutException);
    const std::string unknown = palisor::testing::messageOf<orvik::exception::InvalidArgument>(
        [] { throw_from_exception_name("orvik::exception::NotFound", "readable names are not recognised"); });
    // The text between the parentheses is left open; only the start of the message and the closing
    // bracket are fixed.
    EXPECT_NE(unknown.find("unknown exception name to throw: [orvik::exception::NotFound] ("), std::string::npos)
        << unknown;
    EXPECT_EQ(unknown.back(), ')');
}

TEST(InterruptPoint, ActionsRunInOrderAndAWaitThatFailsStopsThem)
{
    const palisor::testing::TempDir dir;
    const Sleeps sleeps;
    // The touch, the sleep and the wait are carried out before the throw. The awaited file never
    // appears, so the wait ends in its own error and NoSpace is not reached.
    const Protocol protocol("P", ProtocolParam::CreateWithoutPrecondition(
                                     Action::Create()
                                         .withTouchFile(dir / "touched")
                                         .withSleep(4)
                                         .withWaitUntilFileExist({dir / "never", 2, 3})
                                         .withThrowException<orvik::exception::NoSpace>("not this one")));
    palisor::testing::expectError<orvik::exception::Exception>(
        [&] { protocol.doAction(); }, "file [" + dir / "never" + "] does not exist after retry");
    EXPECT_TRUE(orvik::Path(dir / "touched").exists());
    // Sleeps are recorded in microseconds: 4 seconds for the sleep action, then three retries of 2
    // seconds each.
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{4000000, 2000000, 2000000, 2000000}));
}

TEST(InterruptPoint, WaitWithoutRetriesChecksOnce)
{
    const palisor::testing::TempDir dir;
    const Sleeps sleeps;
    const auto waitFor = [&](const std::string& path) {
        // The wait is set before the touch, yet waiting for the touched file succeeds, so the
        // order is fixed by doAction and not by the chain. With 0 retries the file is looked for
        // once and the interval of 5 is not slept.
        return Protocol("P", ProtocolParam::CreateWithoutPrecondition(
                                 Action::Create().withWaitUntilFileExist({path, 5, 0}).withTouchFile(dir / "t")));
    };
    EXPECT_NO_THROW(waitFor(dir / "t").doAction()) << "the touch comes first";
    EXPECT_THROW(waitFor(dir / "missing").doAction(), orvik::exception::Exception);
    EXPECT_TRUE(sleeps.requested().empty());
}

// The test programs link the armed hook; the library itself keeps its empty one.
TEST(InterruptPoint, ArmedHookThrowsTheNamedClassFromLibraryCode)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        // The hook ignores instructions in a world-writable directory, so without this call
        // nothing would be thrown.
        core_test::trustTmp();
        const palisor::testing::TempDir tree;
        palisor::testing::writeFile(tree / "file", "x");
        const core_test::ArmedInterruptPoint armed(
            "DuTraversal", ProtocolParam::CreateWithoutPrecondition(
                               Action::Create().withThrowException<orvik::exception::FileContentChange>("changed")));
        // du() lives in the library and calls the hook itself, so the error shows that the
        // library's call lands in the test program's armed version.
        palisor::testing::expectError<orvik::exception::FileContentChange>([&] { orvik::os::du(tree.path()); },
                                                                           "changed");
        // The entry is counted although its action threw, so the count has to be stored before the
        // action runs.
        EXPECT_EQ(armed.current().getCurrentEntryCount(), 1u);
    });
}

TEST(InterruptPoint, ArmedHookActsOnTheNumberedEntryOnly)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        core_test::trustTmp();
        const core_test::ArmedInterruptPoint armed(
            "Point", ProtocolParam(Precondition::Create().withEntryCount(2), Action::Create().withThrowException()));
        // Entry 1 passes, entry 2 matches and throws, entry 3 passes again. `Other` has a
        // different instruction path, so its call is not counted and the total stays 3.
        EXPECT_NO_THROW(setInterruptPoint("Point"));
        palisor::testing::expectError<orvik::exception::Exception>([] { setInterruptPoint("Point"); },
                                                                   "unittest fake interrupted");
        EXPECT_NO_THROW(setInterruptPoint("Point"));
        EXPECT_NO_THROW(setInterruptPoint("Other"));
        EXPECT_EQ(armed.current().getCurrentEntryCount(), 3u);
    });
}

TEST(InterruptPoint, ArmedHookIgnoresInstructionsOthersCouldHaveWritten)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        // This instruction throws on every entry that obeys it, so each call below that returns
        // quietly shows that the file was ignored.
        const auto throwing = ProtocolParam::CreateWithoutPrecondition(Action::Create().withThrowException());
        {
            // In its own scope, so this point is disarmed before /tmp is made acceptable and the
            // instruction is armed anew.
            ASSERT_EQ(::chmod("/tmp", 01777), 0);
            const core_test::ArmedInterruptPoint armed("Point", throwing);
            EXPECT_NO_THROW(setInterruptPoint("Point")) << "world-writable directory";
        }
        core_test::trustTmp();
        const core_test::ArmedInterruptPoint armed("Point", throwing);
        const auto path = orvik::Util::InterruptPoint::getInstructionPath("Point");
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        EXPECT_NO_THROW(setInterruptPoint("Point")) << "world-writable file";
        ASSERT_EQ(::chown(path.c_str(), palisor::testing::kUnprivilegedId, 0), 0);
        // The mode goes back to 0600 so that the foreign owner is the only reason left to ignore
        // the file.
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        EXPECT_NO_THROW(setInterruptPoint("Point")) << "file of another user";
    });
}

TEST(InterruptPoint, ShippedHookIsEmpty)
{
    // dladdr gives the symbol's name as the linker knows it, which saves writing the mangled name
    // by hand for the dlsym call below.
    Dl_info armedHook{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&setInterruptPoint), &armedHook), 0);
    Dl_info library{};
    // getInstructionPath is looked up because its address leads to the library's file; the hook's
    // own address leads to the test program.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&orvik::Util::InterruptPoint::getInstructionPath), &library), 0);
    // RTLD_NOLOAD returns a handle only if the library is already loaded, so the copy in use is
    // examined and not a second one.
    void* handle = ::dlopen(library.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << library.dli_fname;
    using Hook = void (*)(const std::string&);
    // Looking through this handle finds the library's own definition, whereas a normal lookup
    // would meet the test program's first. Closing the handle drops one reference only; the
    // library stays loaded because the program uses it, so the pointer remains valid.
    const auto shipped = reinterpret_cast<Hook>(::dlsym(handle, armedHook.dli_sname));
    ::dlclose(handle);
    ASSERT_NE(shipped, nullptr);
    // If both were the same function, the checks below would say nothing about the library's hook.
    ASSERT_NE(reinterpret_cast<void*>(shipped), reinterpret_cast<void*>(&setInterruptPoint))
        << "the test program's hook takes the place of the library's";

    palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
        core_test::trustTmp();
        const core_test::ArmedInterruptPoint armed(
            "Point", ProtocolParam::CreateWithoutPrecondition(Action::Create().withThrowException()));
        EXPECT_NO_THROW(shipped("Point"));
        // getInstructionPath throws on an empty name, so a quiet return shows that the shipped
        // hook does not even work out the path.
        EXPECT_NO_THROW(shipped(""));
        // A count of 0 shows that the instruction was not touched, beyond the fact that nothing
        // was thrown.
        EXPECT_EQ(armed.current().getCurrentEntryCount(), 0u);
        // The counter-check: the same instruction does throw through the armed hook, so the
        // silence before was not due to a file that would be ignored anyway.
        EXPECT_THROW(setInterruptPoint("Point"), orvik::exception::Exception) << "while the armed one acts";
    });
}

} // namespace
