// The service's databases under the writer fault table: each write opens the database as the service does,
// writes and closes it; each read reopens it, so SQLite rolls back what a cut left half done.
#include <gtest/gtest.h>
#include <json/value.h>

#include <stdexcept>
#include <string>

#include "orvik/os/fs_util.h"
#include "orvik/utility"
#include "palisor/testing/file_io.h"
#include "palisor/testing/io_faults.h"
#include "records/backup_restore_event.h"
#include "records/client_log.h"
#include "records/resume_info.h"
#include "system-db/log_db.h"
#include "system-db/system_db.h"

namespace {

using palisor::testing::DurableWriter;

// The base class takes the two hook setters, one for file calls and one for sleeps. Each test
// hands it a write, a read and a list of stray files; the read must return the content that was
// written, so each record type carries that text in one of its own fields.
class DatabasePowerCutTest
    : public palisor::testing::DurableWritersFixture<orvik::os::setIoFaultHook, orvik::setSleepHook> {
protected:
    // Leaves out the database's own name, so a journal that stays behind shows up as a stray file.
    std::vector<std::string> strayFiles() const { return palisor::testing::namesIn(dir.path(), {kName}); }

    static constexpr const char* kName = "db.sqlite";
    const std::string path = dir / kName;
};

// Opens the system database for one call and closes it again.
template <typename Body> void withSystemDb(const std::string& path, Body&& body)
{
    // `body` returns 0 for success. A failure is thrown and not returned, so the write and read
    // functions of the tests can stay plain calls that either finish or throw.
    if (SystemDB::initialize(path) != 0) {
        throw std::runtime_error("system database not opened");
    }
    // The result is kept until the database is closed. Throwing before that would leave it open
    // for the next call, which starts with `initialize` again.
    const int result = body();
    SystemDB::deinitialize();
    if (result != 0) {
        throw std::runtime_error("system database call failed");
    }
}

// The simplest case: one key is overwritten with each content and read back through a fresh open.
TEST_F(DatabasePowerCutTest, SystemValueKeepsEveryCommitThatReturned)
{
    expectDurable(
        {"system value",
         [&](const std::string& content) { withSystemDb(path, [&] { return SystemDB::setValue("last", content); }); },
         [&] {
             std::string value;
             withSystemDb(path, [&] { return SystemDB::getValue("last", value); });
             return value;
         },
         [&] { return strayFiles(); }});
}

TEST_F(DatabasePowerCutTest, ResumeRowKeepsEveryCommitThatReturned)
{
    expectPowerCutSafe({"resume row",
                        [&](const std::string& content) {
                            withSystemDb(path, [&] {
                                ResumeInfo info;
                                info.running_task_id = 7;
                                info.content["note"] = content;
                                // Removal and insertion share one transaction, so a cut between
                                // them must bring back the old row and not leave none. The chain
                                // stops at the first failing call, and the -1 returned then skips
                                // `endTransaction` and makes `withSystemDb` throw.
                                const bool written = SystemDB::beginTransaction() == 0 &&
                                                     SystemDB::removeResumeInfo(7) == 0 &&
                                                     SystemDB::addResumeInfo(info) == 0;
                                return written ? SystemDB::endTransaction() : -1;
                            });
                        },
                        [&] {
                            ResumeInfo info;
                            withSystemDb(path, [&] {
                                const int result = SystemDB::getResumeInfo(7, info);
                                // -2 is not taken as a failure here: `info` then stays as
                                // constructed, and its missing note reads as an empty string.
                                // Other nonzero results still throw.
                                return result == -2 ? 0 : result;
                            });
                            return info.content["note"].asString();
                        },
                        [&] { return strayFiles(); }});
}

// A backup event's row, here with the record that the server took its finish, which a start after a crash must find.
TEST_F(DatabasePowerCutTest, EventRowKeepsEveryCommitThatReturned)
{
    expectDurable({"event row",
                   [&](const std::string& content) {
                       withSystemDb(path, [&] {
                           // Each write uses the same id, and the read looks at the first event
                           // only, so a new row has to take the place of the one before.
                           BackupRestoreEvent event;
                           event.id = 7;
                           event.finish_taken = true;
                           event.transitioned_snapshots = {content};
                           return SystemDB::addBackupRestoreEvent(event);
                       });
                   },
                   [&] {
                       std::vector<BackupRestoreEvent> events;
                       withSystemDb(path, [&] { return SystemDB::getBackupRestoreEventList(events); });
                       // No row at all reads as empty content, as it does before a first commit.
                       if (events.empty()) {
                           return std::string();
                       }
                       const BackupRestoreEvent& event = events.front();
                       // The content is only returned when the flag and the single snapshot came
                       // back with it. A row that lost either one reads as "no taken finish" and
                       // so does not pass for the content that was written.
                       return event.finish_taken && event.transitioned_snapshots.size() == 1
                                  ? event.transitioned_snapshots.front()
                                  : std::string("no taken finish");
                   },
                   [&] { return strayFiles(); }});
}

// The client log is a feed of recent events: a power cut may take back its newest rows, never tear one.
TEST_F(DatabasePowerCutTest, ClientLogIsWholeAfterACut)
{
    expectPowerCutSafe({"client log",
                        [&](const std::string& content) {
                            // LogDB has its own open and close calls, so this test repeats the
                            // pattern of `withSystemDb`: open, call, close, and only then throw on
                            // a bad result.
                            if (LogDB::initialize(path) != 0) {
                                throw std::runtime_error("log database not opened");
                            }
                            ClientLog log;
                            log.body = content;
                            const int result = LogDB::insertLog(log);
                            LogDB::deinitialize();
                            if (result != 0) {
                                throw std::runtime_error("insert failed");
                            }
                        },
                        [&] {
                            if (LogDB::initialize(path) != 0) {
                                throw std::runtime_error("log database not opened");
                            }
                            std::list<ClientLog> logs;
                            const int result = LogDB::getLogs(logs, 0);
                            LogDB::deinitialize();
                            if (result != 0) {
                                throw std::runtime_error("read failed");
                            }
                            // Only the front entry is compared, and an empty log reads as empty
                            // content.
                            return logs.empty() ? std::string() : logs.front().body.asString();
                        },
                        [&] { return strayFiles(); },
                        false,
                        {},
                        true});
}

} // namespace
