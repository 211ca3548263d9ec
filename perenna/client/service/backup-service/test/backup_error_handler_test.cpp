/*
 * Checks how the client's error handlers turn an exception into an error record, a client log and
 * a stream reset. A log can leave a handler on two paths, the log service's callback and the log
 * queue, so the fixture gathers the first in `announced` and drains the second with takeQueued to
 * tell them apart. The log service, log queue, stream holder and system database are shared by the
 * whole process, so tests empty or release them around the calls they measure. The context keeps
 * the first error it is given, which decides where a test needs a new one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "error-handlers/error_handler_factory.h"
#include "helper/stream_helper_holder.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/protocol/errors.h"
#include "queues/client_log_queue.h"
#include "services/client-log-service.h"
#include "state/backup_context.h"
#include "support/sqlite_shell.h"
#include "system-db/system_db.h"

namespace testonly {
// Declared on top of NoSpace, yet its row in the table expects no log: being a kind of NoSpace is
// not enough to get log 8001.
ORVIK_DECLARE_EXCEPTION(DiskFullToo, ::orvik::exception::NoSpace)
} // namespace testonly

namespace {

// Taking empties the queue, so a call whose result is dropped serves as a reset.
std::list<ClientLog> takeQueued()
{
    std::list<ClientLog> logs;
    ClientLogQueue::instance().takeRunningTaskLogs(logs);
    return logs;
}

class BackupErrorHandlerTest : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        // Logs queued by an earlier test in the same process would otherwise be counted here.
        takeQueued();
        // The callback captures the fixture, so it must not outlive it; TearDown takes it away
        // again.
        ClientLogService::getInstance().setLogCallback([this](const ClientLog& entry) {
            announced.push_back(entry);
            return 0;
        });
        BackupRestoreEvent event;
        event.id = 3;
        event.running_task_id = 77;
        context.setEvent(event, false);
    }
    void TearDown() override
    {
        // Without this, the next log announced in the process would write into a destroyed
        // fixture.
        ClientLogService::getInstance().setLogCallback(nullptr);
        takeQueued();
    }

    // The log ids announced and queued for one exception handed to the collecting handler.
    void collect(const orvik::exception::Exception& exception, int errorNumber = 5)
    {
        // Emptied first, so that afterwards both places hold this exception's logs alone. The
        // context is not renewed: an error recorded by an earlier call is still there.
        announced.clear();
        takeQueued();
        ASSERT_EQ(ErrorHandlerFactory::create(1)->handle(&context, exception, errorNumber), 0);
    }

    BackupContext context;
    std::vector<ClientLog> announced;
};

TEST_F(BackupErrorHandlerTest, EachListedClassGivesItsLogAndQueueFlag)
{
    using namespace orvik::exception;
    // Each row throws one class and names the expected log id and whether that log is queued too;
    // id 0 means no log at all. Unauthorized is the row with a log that is announced but not
    // queued. The match is narrow: server::DataCorrupt shares its short name with the 8006 row and
    // still gets nothing.
    const std::vector<std::pair<std::function<void()>, std::pair<int, bool>>> rows = {
        {[] { throw TimeSkewError("x"); }, {7085, true}},
        {[] { throw FsReadonly("x"); }, {8004, true}},
        {[] { throw IOError("x"); }, {8005, true}},
        {[] { throw DataCorrupt("x"); }, {8006, true}},
        {[] { throw NetworkError("x"); }, {8016, true}},
        {[] { throw NoSuchAddress("x"); }, {8017, true}},
        {[] { throw Unauthorized("x"); }, {8019, false}},
        {[] { throw RequestTimeout("x"); }, {8018, true}},
        {[] { throw QuotaExceeded("x"); }, {8014, true}},
        {[] { throw NotEnoughMemory("x"); }, {8015, true}},
        {[] { throw NoSpace("x"); }, {8001, true}},
        {[] { throw server::ServerNoSpace("x"); }, {8001, true}},
        {[] { throw Vyre::Agent::ServerDiskFull("x"); }, {8001, true}},
        {[] { throw NoQuota("x"); }, {8003, true}},
        {[] { throw NoPerm("x"); }, {8002, true}},
        {[] { throw server::AgentCapabilitiesNotSupported("x"); }, {8020, true}},
        {[] { throw Vyre::Agent::SecureTokenAccessFailed("x"); }, {7098, true}},
        {[] { throw SslVerifyFailed("x"); }, {8022, true}},
        {[] { throw AccountSuspended("x"); }, {0, false}},
        {[] { throw testonly::DiskFullToo("x"); }, {0, false}},
        {[] { throw server::DataCorrupt("x"); }, {0, false}},
    };
    for (const auto& [raise, expected] : rows) {
        try {
            raise();
        } catch (const Exception& e) {
            // A context keeps its first error, so a shared one would show the first row's
            // exception in every later row.
            BackupContext fresh;
            fresh.setEvent(context.getEvent(), false);
            announced.clear();
            takeQueued();
            ASSERT_EQ(ErrorHandlerFactory::create(1)->handle(&fresh, e, 5), 0);
            const std::string name = e.getExceptionName();
            EXPECT_EQ(fresh.getErrorInfo().exception, name) << "the error is recorded in every case";
            EXPECT_EQ(fresh.getErrorInfo().error_msg, "x");
            const auto queued = takeQueued();
            // Even a class without a log has passed the two record checks above; only the
            // announcement and the queue stay empty.
            if (expected.first == 0) {
                EXPECT_TRUE(announced.empty()) << name;
                EXPECT_TRUE(queued.empty()) << name;
                continue;
            }
            ASSERT_EQ(announced.size(), 1u) << name;
            EXPECT_EQ(announced[0].type, expected.first) << name;
            // For Unauthorized, `announced` holds one entry of type 8019 and the queue holds none.
            EXPECT_EQ(queued.size(), expected.second ? 1u : 0u) << name;
        }
    }
    // Searched in the log of the whole table and matched to the letter, so the text must change
    // together with the handler's message.
    EXPECT_TRUE(capturedLog.contains("internal error excetion")) << log();
}

TEST_F(BackupErrorHandlerTest, ErrnoZeroTakesTheThreadsErrnoAndAStickyErrorStays)
{
    // The error number 0 passed below makes the handler read errno, so nothing between this line
    // and the handler may change it.
    errno = ENOSPC;
    collect(orvik::exception::NoSpace("disk full"), 0);
    EXPECT_EQ(context.getErrorInfo().error_no, ENOSPC);
    // The same context again: the record keeps NoSpace, while the log follows the new exception
    // and becomes 8005.
    collect(orvik::exception::IOError("read failed"), 7);
    EXPECT_EQ(context.getErrorInfo().exception, "orvik::exception::NoSpace") << "sticky";
    ASSERT_EQ(announced.size(), 1u) << "the later error still gets its own log";
    EXPECT_EQ(announced[0].type, 8005);
}

TEST_F(BackupErrorHandlerTest, HandleExceptionLogsTheActionAndWrapsForeignClasses)
{
    ErrorHandlerFactory::handleException(&context, "run_snapshot", orvik::exception::NetworkError("down"), 0);
    EXPECT_TRUE(capturedLog.contains("action: run_snapshot throw exception: down")) << log();
    EXPECT_EQ(context.getErrorInfo().exception, "orvik::exception::NetworkError");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].type, 8016);

    // A new context, since the first one would go on showing NetworkError.
    BackupContext other;
    // A class from outside the library is recorded under the base exception's name, with
    // "std::exception, " before its text, while the action line logs the text unchanged. The
    // number 9 is not 0, so errno is not consulted.
    ErrorHandlerFactory::handleException(&other, "remap_snapshot", std::runtime_error("bad thing"), 9);
    EXPECT_EQ(other.getErrorInfo().error_msg, "std::exception, bad thing");
    EXPECT_EQ(other.getErrorInfo().exception, "orvik::exception::Exception");
    EXPECT_EQ(other.getErrorInfo().error_no, 9);
    EXPECT_TRUE(capturedLog.contains("action: remap_snapshot throw exception: bad thing")) << log();
}

TEST_F(BackupErrorHandlerTest, FactoryKindsAndTheResetHandlers)
{
    // Kinds run from 1 to 4; the numbers on either side give a null pointer, not a default
    // handler.
    EXPECT_EQ(ErrorHandlerFactory::create(0), nullptr);
    EXPECT_EQ(ErrorHandlerFactory::create(5), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<CollectBackupErrorHandler>(ErrorHandlerFactory::create(1)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<SnapshotMissingHandler>(ErrorHandlerFactory::create(2)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<DeviceSpecInConsistencyHandler>(ErrorHandlerFactory::create(3)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<AgentVersionIncompatibleHandler>(ErrorHandlerFactory::create(4)), nullptr);

    palisor::testing::TempDir dir;
    ASSERT_EQ(SystemDB::initialize(dir / "system.db"), 0);
    // The three reset handlers differ in the error they store, which is the kind less one: 2
    // stores 1, 3 stores 2 and 4 stores 3. The exception handed in plays no part in it.
    for (int kind = 2; kind <= 4; ++kind) {
        SnapshotInfo snapshot;
        int64_t id = 0;
        ASSERT_EQ(SystemDB::addSnapshot(snapshot, id), 0);
        snapshot.id = static_cast<uint64_t>(id);
        BackupContext run;
        ASSERT_EQ(run.setSnapshotInfo(snapshot, false), 0);
        ASSERT_EQ(run.setEvent(context.getEvent(), false), 0);
        // A stream has to be held first, or the check that it was dropped would pass without a
        // drop.
        ASSERT_NE(StreamHelperHolder::instance().acquire("12", "stream-token", "key", "device"), nullptr);
        EXPECT_EQ(ErrorHandlerFactory::create(kind)->handle(&run, orvik::exception::IOError("ignored"), 0), 0);
        EXPECT_EQ(StreamHelperHolder::instance().get().first, nullptr) << "the current stream is dropped";
        SnapshotInfo stored;
        ASSERT_EQ(SystemDB::getSnapshotByID(id, stored), 0);
        EXPECT_EQ(stored.error, kind - 1);
        EXPECT_EQ(run.getEvent().dedup_token_status, 4);
    }

    // A reset that fails at the event row has let the stream go; one that fails at the resume query keeps it.
    palisor::testing::sqliteShell(dir / "system.db",
                                  "CREATE TRIGGER refuse_event BEFORE INSERT ON "
                                  "backup_restore_event_table BEGIN SELECT RAISE(ABORT, 'no'); END;");
    BackupContext late;
    ASSERT_EQ(late.setEvent(context.getEvent(), false), 0);
    ASSERT_NE(StreamHelperHolder::instance().acquire("12", "stream-token", "key", "device"), nullptr);
    EXPECT_EQ(ErrorHandlerFactory::create(3)->handle(&late, orvik::exception::IOError("x"), 0), -1);
    EXPECT_EQ(StreamHelperHolder::instance().get().first, nullptr) << "the event row failed after the drop";
    // With the database closed the reset fails at its first query, before it reaches the stream.
    SystemDB::deinitialize();
    BackupContext closed;
    const auto held = StreamHelperHolder::instance().acquire("12", "stream-token", "key", "device");
    EXPECT_EQ(ErrorHandlerFactory::create(2)->handle(&closed, orvik::exception::IOError("x"), 0), -1)
        << "a reset that cannot write reports it";
    EXPECT_EQ(StreamHelperHolder::instance().get().first.get(), held.get())
        << "the resume query failed before the drop";
    // The failed reset left the stream in the shared holder, so it is released here for the tests
    // that follow.
    StreamHelperHolder::instance().reset();
}

} // namespace
