// The snapshot tool runner against stand-in `snaptool` programs in a temporary install directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <agent-backup-utils/utils/utils.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <regex>
#include <string>
#include <vector>

#include "orvik/logger.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/cache/kv_service.h"
#include "platform/paths.h"
#include "queues/client_log_queue.h"
#include "services/client-log-service.h"
#include "snapshot-step/snapshot_util.h"
#include "state/backup_context.h"
#include "state/backup_data_manager.h"
#include "support/data_dir_paths.h"
#include "system-db/system_db.h"

namespace fs = std::filesystem;
using palisor::testing::readFile;
using palisor::testing::writeFile;

namespace {

Json::Value parseJsonText(const std::string& text)
{
    return agentbackuputils::JsonUtils::FromString(text);
}

// Takes the waiting entries out of the process-wide queue. SetUp and TearDown call it and drop the
// result, so entries of one test are not counted in the next.
std::list<ClientLog> takeQueued()
{
    std::list<ClientLog> logs;
    ClientLogQueue::instance().takeRunningTaskLogs(logs);
    return logs;
}

// Each test writes a shell script in place of the tool with tool() or answering(), calls
// SnapshotUtil, and then looks at three places: the files the script recorded, the client logs
// collected in announced, and the captured service log. Paths, database, key store, stop flag and
// log callback are process-wide, so SetUp points them at this test's directory and TearDown undoes
// that.
class SnapshotUtilTest : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        fs::create_directories(install + "/bin");
        fs::create_directories(data + "/log");
        Paths::instance().setImpl(new palisor::testing::InstallDirPaths(install, data));
        ASSERT_EQ(SystemDB::initialize(data + "/system.db"), 0);
        // A new store for each test, so a device_uuid that one test removed is back for the next.
        Cache::KVService::getInstance().init(new Cache::MemoryStore);
        Cache::KVService::getInstance().set("device_uuid", "dev-1");
        // A stop request left over from another test would end every tool run of this one.
        BackupDataManager::getInstance().setStopRequested(false, 0);
        ClientLogService::getInstance().setLogCallback([this](const ClientLog& entry) {
            announced.push_back(entry);
            return 0;
        });
        takeQueued();
    }
    // The singletons outlive the fixture. The callback holds this and the paths point into the
    // temporary directory, so both have to be withdrawn before the members are destroyed.
    void TearDown() override
    {
        ClientLogService::getInstance().setLogCallback(nullptr);
        takeQueued();
        BackupDataManager::getInstance().setStopRequested(false, 0);
        Cache::KVService::getInstance().init(nullptr);
        SystemDB::deinitialize();
        Paths::instance().setImpl(nullptr);
    }

    // A stand-in tool: records its arguments, environment and the request file's mode and text, then runs `body`.
    void tool(const std::string& body)
    {
        // The command line is -a, action, -P, request path, -l, log directory, which makes $4 the
        // request file. It is copied while the tool runs because the service removes it
        // afterwards. Each run overwrites the recordings, so they show the latest run. The body
        // comes last, so its exit status is that of the whole script.
        writeFile(install + "/bin/snaptool", "#!/bin/sh\n"
                                             "printf '%s\\n' \"$@\" > " +
                                                 record +
                                                 "/args\n"
                                                 "env > " +
                                                 record +
                                                 "/env\n"
                                                 "stat -c %a \"$4\" > " +
                                                 record +
                                                 "/mode\n"
                                                 "cat \"$4\" > " +
                                                 record + "/request\n" + body + "\n");
        // writeFile produces a plain file; the owner's execute bit is needed to start it.
        fs::permissions(install + "/bin/snaptool", fs::perms::owner_all);
    }
    // The answer printed by the stand-in, exit status 0.
    void answering(const std::string& json) { tool("cat <<'EOF'\n" + json + "\nEOF"); }

    // Lists the files in the data directory whose names begin with "snapshot-". The database and
    // the log directory live there too and are not counted.
    std::vector<std::string> requestFilesLeft() const
    {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(data)) {
            if (entry.path().filename().string().rfind("snapshot-", 0) == 0) {
                left.push_back(entry.path());
            }
        }
        return left;
    }

    // A running backup of plan task "t1".
    void startRun(BackupContext& context)
    {
        BackupRestoreEvent event;
        event.id = 8;
        event.running_task_id = 31;
        // Has to match the key used for plan.tasks below; a test that wants the task lookup to
        // fail changes just this field.
        event.task_uuid = "t1";
        event.main_account_id = "7";
        event.data_uuid = "data-1";
        event.version_uuid = "ver-1";
        event.plan.name = "nightly";
        event.plan.enable_app_aware_bkp = true;
        BackupPlanTask task;
        // Travels to the tool as a name, not a number: 3 becomes BACKUP_SOURCE_CUSVOL in the
        // request.
        task.source_type = 3;
        task.include_boot_partition = true;
        task.custom_volume = {"/", "/home"};
        event.plan.tasks["t1"] = task;
        ASSERT_EQ(context.setEvent(event, true), 0);
    }

    // Must stay the first of these members: the paths below are built from it, and members are
    // initialised in the order of declaration. For the same reason it is destroyed after them.
    palisor::testing::TempDir dir;
    const std::string install = dir / "install";
    const std::string data = dir / "data";
    // The recordings go to the top of the temporary directory, outside data, so they never mix
    // with the request files counted there.
    const std::string record = dir.path();
    std::vector<ClientLog> announced;
};

TEST_F(SnapshotUtilTest, RunsTheToolWithItsCommandLineAndAPrivateRequestFileRemovedAfterwards)
{
    // The extra field is not part of what the service asks for and must not turn the answer into a
    // failure.
    answering(R"({"success": true, "extra": 1})");
    Json::Value request;
    request["snapshot_id"] = "s-1";
    Json::Value answer;
    ASSERT_EQ(SnapshotUtil::runAction("transition_snapshot", request, answer), 0);
    EXPECT_TRUE(answer["success"].asBool());

    const std::string args = readFile(record + "/args");
    // The path is what stands between "-P\n" and "\n-l". Here "-P\n" is found at 23, after "-a\n"
    // (3) and "transition_snapshot\n" (20), so the path starts at 26. If it has n characters,
    // "\n-l" is found at 26 + n, and 26 + n - 23 - 3 gives back n.
    const std::string requestPath = args.substr(args.find("-P\n") + 3, args.find("\n-l") - args.find("-P\n") - 3);
    // Compares the whole argument list, so an additional, missing or reordered argument fails as
    // well.
    EXPECT_EQ(args, "-a\ntransition_snapshot\n-P\n" + requestPath + "\n-l\n" + data + "/log\n");
    EXPECT_EQ(fs::path(requestPath).parent_path(), fs::path(data));
    EXPECT_TRUE(fs::path(requestPath).filename().string().rfind("snapshot-", 0) == 0);
    // Only the owner may read or write the request. The mode was taken by the script itself, so it
    // held while the tool was running.
    EXPECT_EQ(readFile(record + "/mode"), "600\n");
    EXPECT_EQ(readFile(record + "/request"), "{\"snapshot_id\":\"s-1\"}\n");
    EXPECT_TRUE(requestFilesLeft().empty());
    EXPECT_TRUE(capturedLog.contains("run snaptool action: transition_snapshot exit code: 0")) << log();
    // Only PATH reaches the tool.
    std::vector<std::string> names;
    // Keeps the part before the equals sign. PWD, SHLVL and _ are allowed below because the shell
    // running the script may set them by itself.
    for (const auto& line : palisor::testing::readLines(record + "/env")) {
        names.push_back(line.substr(0, line.find('=')));
    }
    for (const auto& name : names) {
        EXPECT_TRUE(name == "PATH" || name == "PWD" || name == "SHLVL" || name == "_") << name;
    }
}

TEST_F(SnapshotUtilTest, FailedRunsGiveMinusOneAndNeverLeaveTheRequestFile)
{
    using End = SnapshotUtil::ToolEnd;
    struct Case {
        const char* what;
        std::string body;
        const char* line;
        End end;
    };
    // The logged code is the raw wait status, not the exit status. An exit status sits in the
    // second byte, so 255 becomes 255 * 256 = 65280, while death by signal 9 shows as plain 9. The
    // third body writes 70 * 1048576 = 73400320 bytes, more than the service is willing to read.
    const std::vector<Case> cases = {
        {"status 255", "exit 255", "exit code: 65280", End::Exited},
        {"killed by a signal", "kill -9 $$", "exit code: 9", End::Killed},
        // The service closes the pipe; the tool's write fails and it ends by itself.
        {"70 MiB of output", "head -c 73400320 /dev/zero", "Failed to run snaptool -a act", End::Exited},
    };
    for (const auto& row : cases) {
        tool(row.body);
        // A marker value: a failed run must not write to the answer at all, so callers keep what
        // they had.
        Json::Value answer = "untouched";
        // No row expects NotStarted, so a matching end proves that runAction set it.
        End end = End::NotStarted;
        EXPECT_EQ(SnapshotUtil::runAction("act", Json::objectValue, answer, &end), -1) << row.what;
        EXPECT_EQ(end, row.end) << row.what;
        EXPECT_EQ(answer, "untouched") << row.what;
        EXPECT_TRUE(capturedLog.contains(row.line)) << row.what << "\n" << log();
        EXPECT_TRUE(requestFilesLeft().empty()) << row.what;
    }
    EXPECT_TRUE(capturedLog.contains("Failed to run snaptool -a act")) << log();

    // Without a binary there is no process to wait for. The end starts as Killed here, so that
    // NotStarted has to come from the call, and the request file must be gone on this path too.
    fs::remove(install + "/bin/snaptool");
    Json::Value answer;
    End end = End::Killed;
    EXPECT_EQ(SnapshotUtil::runAction("act", Json::objectValue, answer, &end), -1);
    EXPECT_EQ(end, End::NotStarted);
    EXPECT_TRUE(capturedLog.contains("Failed to start snaptool action: act, error: ")) << log();
    EXPECT_TRUE(capturedLog.contains("binary not exist [" + install + "/bin/snaptool]")) << log();
    EXPECT_TRUE(requestFilesLeft().empty());
}

// The stop flag stays set throughout, so every action started here is ended the same way. Each
// caller must pass this on as its own stop result instead of its failure result, and must leave
// its output arguments unchanged.
TEST_F(SnapshotUtilTest, AStopRequestEndsAHungTool)
{
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    // With exec the sleep takes the place of the shell, so the signal hits the sleeping process
    // itself. Otherwise a child could survive the shell and keep the output pipe open.
    tool("exec sleep 1000");
    BackupDataManager::getInstance().setStopRequested(true, 0);
    Json::Value answer;
    const auto started = std::chrono::steady_clock::now();
    SnapshotUtil::ToolEnd end = SnapshotUtil::ToolEnd::NotStarted;
    EXPECT_EQ(SnapshotUtil::runAction("run_snapshot", Json::objectValue, answer, &end), SnapshotUtil::kEndedByStop);
    // The tool would sleep for 1000 seconds, so returning within 5 shows that it was ended and not
    // waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(end, SnapshotUtil::ToolEnd::Killed);
    EXPECT_TRUE(requestFilesLeft().empty());
    // Whatever action the stop ended is no failure, and leaves what it would have changed as it was.
    EXPECT_EQ(SnapshotUtil::transitionSnapshot("1"), SnapshotUtil::Transition::EndedByStop);
    EXPECT_EQ(SnapshotUtil::needBackup(SnapshotInfo()), SnapshotUtil::Need::EndedByStop);
    BackupContext context;
    startRun(context);
    SnapshotInfo mine;
    // Remapping normally replaces the whole record; this value shows whether that happened.
    mine.data_uuid = "kept";
    std::string missing;
    EXPECT_EQ(SnapshotUtil::remapSnapshot(&context, mine, missing), SnapshotUtil::kEndedByStop);
    EXPECT_EQ(mine.data_uuid, "kept");
    SnapshotInfo base;
    int64_t baseId = 0;
    // A stored base is required here: without one the method returns -1 before it runs the tool,
    // and the stop would go untested.
    ASSERT_EQ(SystemDB::addSnapshot(base, baseId), 0);
    agentbackuputils::CbtContext cbt;
    EXPECT_EQ(SnapshotUtil::getSnapshotUuidFromVolumeName(baseId, SnapshotInfo(), DiskInterval(), cbt),
              SnapshotUtil::kEndedByStop);
    // A stop is the user's wish and not a fault, so none of the calls above may log at error
    // level.
    EXPECT_FALSE(capturedLog.contains("[ERROR]")) << log();
}

// A run with exit status 0 counts as done even if its output cannot be parsed. The answer is then
// null, and each caller reads a response with default values from it: success is false, the lists
// are empty, and no backup is needed.
TEST_F(SnapshotUtilTest, EmptyAndNonJsonAnswersAreRunsWithDefaultResponses)
{
    for (const char* body : {"true", "echo 'not json {'"}) {
        tool(body);
        Json::Value answer = "untouched";
        EXPECT_EQ(SnapshotUtil::runAction("act", Json::objectValue, answer), 0) << body;
        // Unlike after a failed run, the earlier value is overwritten, here with null.
        EXPECT_TRUE(answer.isNull()) << body;
        EXPECT_EQ(SnapshotUtil::transitionSnapshot("1"), SnapshotUtil::Transition::Failed) << body;
        EXPECT_EQ(SnapshotUtil::needBackup(SnapshotInfo()), SnapshotUtil::Need::Nothing) << body;
        // Deleting reports 0 even though the answer does not confirm it, and does the same after
        // exit status 3 below. Callers therefore cannot tell from the result whether the snapshots
        // are gone.
        EXPECT_EQ(SnapshotUtil::deleteSnapshots({"1", "2"}), 0) << body;
        BackupContext context;
        startRun(context);
        const auto response = SnapshotUtil::runSnapshot(&context, nullptr);
        EXPECT_FALSE(response.success()) << body;
        EXPECT_EQ(response.logs_size(), 0);
        EXPECT_EQ(response.errors_size(), 0);
    }
    // A failed run leads to the same results as an empty answer. The log line is what
    // distinguishes the two.
    tool("exit 3");
    EXPECT_EQ(SnapshotUtil::transitionSnapshot("1"), SnapshotUtil::Transition::Failed);
    EXPECT_TRUE(capturedLog.contains("Failed to transition snapshot")) << log();
    EXPECT_EQ(SnapshotUtil::needBackup(SnapshotInfo()), SnapshotUtil::Need::Nothing);
    EXPECT_TRUE(capturedLog.contains("Failed to check need backup")) << log();
    EXPECT_EQ(SnapshotUtil::deleteSnapshots({"1"}), 0);
}

// Covers both directions of one run: the request recorded by the script is compared with plan,
// cache and database, and the logs and errors in the answer are followed to the callback, the
// upload queue and the context.
TEST_F(SnapshotUtilTest, RunSnapshotSendsThePlanAndStoredRowsAndHandsOnLogsAndErrors)
{
    SnapshotInfo stored;
    // The same account as in startRun, and the row is expected in the request under its id written
    // as a string.
    stored.main_account_id = "7";
    stored.status = "complete";
    int64_t storedId = 0;
    ASSERT_EQ(SystemDB::addSnapshot(stored, storedId), 0);
    BackupDataManager::getInstance().setTimeOffset(-42);
    // The types are the tool's own and are translated on arrival: 7001 becomes 7002, while 7021
    // and 1000 both become 1000. The message of a log entry is JSON text inside a string, hence
    // the escaped quotes.
    answering(R"({"success": false,
                 "logs": [{"type": 7001, "message": "{\"volume\": \"/\"}", "upload": true, "time": 1700000001},
                          {"type": 7021, "message": "", "upload": false, "time": 1700000002},
                          {"type": 1000, "message": "", "upload": true, "time": 1700000003}],
                 "errors": [{"type": 3, "message": "take snapshot", "exception_msg": "no snapshot"},
                            {"type": 5, "message": "remap", "exception_msg": "other"}]})");
    BackupContext context;
    startRun(context);
    const auto response = SnapshotUtil::runSnapshot(&context, nullptr);
    EXPECT_FALSE(response.success());

    const Json::Value request = parseJsonText(readFile(record + "/request"));
    EXPECT_EQ(request["main_account_id"], "7");
    EXPECT_EQ(request["data_uuid"], "data-1");
    EXPECT_EQ(request["device_identifier"], "dev-1");
    EXPECT_EQ(request["enable_app_aware"], true);
    EXPECT_EQ(request["plan_name"], "nightly");
    // The offset is a number in the service but is sent as text.
    EXPECT_EQ(request["server_time_diff"], "-42");
    EXPECT_EQ(request["use_copy_only"], false);
    EXPECT_EQ(request["task"]["source_type"], "BACKUP_SOURCE_CUSVOL");
    EXPECT_EQ(request["task"]["include_boot_partition"], true);
    EXPECT_EQ(request["task"]["custom_volume"][1], "/home");
    const Json::Value& row = request["snapshot_info_list"][std::to_string(storedId)];
    // Stored rows are packed as protobuf Any messages, whose JSON form carries the type name in
    // this field.
    EXPECT_EQ(row["@type"], "type.googleapis.com/os_linux.SnapshotInfo");
    EXPECT_EQ(row["status"], "complete");

    // The callback sees all three entries, whatever their upload mark; the queue below holds just
    // the two marked true.
    ASSERT_EQ(announced.size(), 3u);
    EXPECT_EQ(announced[0].type, 7002);
    EXPECT_EQ(announced[0].time, 1700000001);
    EXPECT_EQ(announced[1].type, 1000);
    EXPECT_EQ(announced[2].type, 1000);
    EXPECT_EQ(takeQueued().size(), 2u) << "only entries marked for upload are queued";
    // The first error is sticky; both were handed to the error handler.
    EXPECT_EQ(context.getErrorInfo().exception, "Vyre::Agent::SnapshotFailed");
    EXPECT_EQ(context.getErrorInfo().error_msg, "no snapshot");
    EXPECT_TRUE(capturedLog.contains("action: take snapshot throw exception: no snapshot")) << log();
    EXPECT_TRUE(capturedLog.contains("action: remap throw exception: other")) << log();
}

TEST_F(SnapshotUtilTest, TheToolsFailureFormReachesTheErrorHandlerAsPlainErrors)
{
    // This form has a code where the other has a type, and no exception_msg. The type therefore
    // stays 0, which maps to the general exception, and the error text is empty. Neither the code
    // nor the message reaches the context.
    answering(R"({"errors": [{"code": 5, "message": "cannot read request"}]})");
    BackupContext context;
    startRun(context);
    const auto response = SnapshotUtil::runSnapshot(&context, nullptr);
    EXPECT_FALSE(response.success());
    ASSERT_EQ(response.errors_size(), 1);
    EXPECT_EQ(context.getErrorInfo().exception, "Vyre::Agent::Exception");
    EXPECT_EQ(context.getErrorInfo().error_msg, "");
}

TEST_F(SnapshotUtilTest, PreparingTheRequestFailsWithoutTaskDeviceOrSnapshotList)
{
    BackupContext context;
    startRun(context);
    BackupRestoreEvent event = context.getEvent();
    event.task_uuid = "missing";
    // Puts the changed event in place while the plan still holds only "t1", so the task lookup
    // finds nothing under "missing".
    ASSERT_EQ(context.setEvent(event, false), 0);
    snapshot::RunSnapshotRequest request;
    EXPECT_EQ(SnapshotUtil::prepareRunSnapshotRequest(&context, nullptr, request), -1);
    EXPECT_TRUE(capturedLog.contains("task missing is not exsits")) << log();

    // Restores a valid task, so that the device identifier is the only thing lacking in the second
    // half. The new store replaces the one in which SetUp had put device_uuid.
    startRun(context);
    Cache::KVService::getInstance().init(new Cache::MemoryStore);
    EXPECT_EQ(SnapshotUtil::prepareRunSnapshotRequest(&context, nullptr, request), -1);
    EXPECT_TRUE(capturedLog.contains("Cannot get device identifier")) << log();
}

// Two questions are asked of the previous snapshot's database list. A secondary replica outside a
// basic group makes the next backup copy-only; a secondary inside one does not, and is reported
// through the other method. A null pointer answers no to both.
TEST_F(SnapshotUtilTest, CopyOnlyFollowsSecondaryReplicasOutsideBasicGroups)
{
    const auto withMssql = [](const std::string& mssql) {
        SnapshotInfo info;
        info.mssql_info = parseJsonText(mssql);
        return info;
    };
    // One matching entry is enough: "a" is primary and does not count, "b" is secondary with
    // in_basic_ag false and decides the result.
    const SnapshotInfo secondary = withMssql(
        R"({"instances": [{"db_list": [{"db_name": "a", "replica_role": "PRIMARY"},
                                         {"db_name": "b", "replica_role": "SECONDARY", "in_basic_ag": false}]}]})");
    // The role may also arrive as a number, and 3 is taken as secondary here.
    const SnapshotInfo basic =
        withMssql(R"({"instances": [{"db_list": [{"db_name": "a", "replica_role": 3, "in_basic_ag": true}]}]})");
    // An array where an object is expected must give a plain no and not an exception.
    const SnapshotInfo notObject = withMssql(R"([1, 2])");
    EXPECT_TRUE(SnapshotUtil::needCopyOnly(&secondary));
    EXPECT_FALSE(SnapshotUtil::hasBasicAgSecondaryReplica(&secondary));
    EXPECT_FALSE(SnapshotUtil::needCopyOnly(&basic));
    EXPECT_TRUE(SnapshotUtil::hasBasicAgSecondaryReplica(&basic));
    EXPECT_FALSE(SnapshotUtil::needCopyOnly(&notObject));
    EXPECT_FALSE(SnapshotUtil::needCopyOnly(nullptr));
    EXPECT_FALSE(SnapshotUtil::hasBasicAgSecondaryReplica(nullptr));

    answering(R"({"success": true})");
    BackupContext context;
    startRun(context);
    SnapshotUtil::runSnapshot(&context, &secondary);
    EXPECT_EQ(parseJsonText(readFile(record + "/request"))["use_copy_only"], true);
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced[0].type, 7151);
    // Emptied so that index 0 belongs to the second run.
    announced.clear();
    SnapshotUtil::runSnapshot(&context, &basic);
    EXPECT_EQ(parseJsonText(readFile(record + "/request"))["use_copy_only"], false);
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced[0].type, 7153);
}

// Saving has several effects that have to agree: the record gets version, version_uuid and id, the
// row is stored, the context and the stored event point to it, and one log entry names the volumes
// backed up in full.
TEST_F(SnapshotUtilTest, SaveStampsTheBuildStoresTheRowAndLogsTheFullBackupVolumes)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> fullImages; // image name, alias
        const char* expected;                                        // nullptr: no log
    };
    // A separator is added only once there is text before it. In the first row this gives "a",
    // then "a, ", then "a, , b", so an empty alias leaves a gap. In the second row the leading
    // empty alias adds nothing, and "b" follows without a separator.
    const std::vector<Case> cases = {
        {{{"a.img", "a"}, {"b.img", ""}, {"c.img", "b"}}, "a, , b"},
        {{{"a.img", ""}, {"b.img", "b"}}, "b"},
        {{}, nullptr},
    };
    for (const auto& row : cases) {
        BackupContext context;
        startRun(context);
        SnapshotInfo snapshot;
        snapshot.main_account_id = "7";
        for (const auto& [name, alias] : row.fullImages) {
            DiskImage image;
            image.image_name = name;
            DiskInterval interval;
            interval.alias_name = alias;
            image.intervals.push_back(interval);
            snapshot.disk_images.push_back(image);
            // Images and the full backup mark are linked by image name; the alias comes from the
            // intervals of the image.
            snapshot.base_images[name].full_backup = true;
        }
        // Never belongs in the list. In the third row it is the only base image, so the map is not
        // empty and yet no log may be written.
        snapshot.base_images["z.img"].full_backup = false;
        announced.clear();
        ASSERT_EQ(SnapshotUtil::saveSnapshotInfo(&context, snapshot, 1234), 0);
        EXPECT_EQ(snapshot.agent_version, "0818");
        EXPECT_EQ(snapshot.version_uuid, "ver-1");
        EXPECT_NE(snapshot.id, 0u);
        EXPECT_EQ(context.getSnapshotInfo().id, snapshot.id);
        std::vector<BackupRestoreEvent> events;
        ASSERT_EQ(SystemDB::getBackupRestoreEventList(events), 0);
        // The loop saves the event three times, but startRun uses the same ids each time, so the
        // row is replaced and not added again.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(static_cast<uint64_t>(events[0].snapshot_id), snapshot.id);
        SnapshotInfo back;
        // Reads the row back to show that the version was stamped before storing, not just on the
        // copy in memory.
        ASSERT_EQ(SystemDB::getSnapshotByID(events[0].snapshot_id, back), 0);
        EXPECT_EQ(back.agent_version, "0818");
        if (row.expected == nullptr) {
            EXPECT_TRUE(announced.empty());
            EXPECT_TRUE(capturedLog.contains("No full backup volume found, skip insert full backup log")) << log();
            continue;
        }
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(announced[0].type, 7144);
        EXPECT_EQ(announced[0].body["volume_names"], row.expected);
    }
}

TEST_F(SnapshotUtilTest, RemapReplacesTheRecordKeepsTheAgentVersionAndReportsAMissingVolume)
{
    SnapshotInfo answerRecord;
    answerRecord.data_uuid = "remapped";
    // Differs from the caller's version on purpose, to show which of the two survives the
    // replacement.
    answerRecord.agent_version = "0001";
    snapshot::RemapSnapshotResponse response;
    *response.mutable_snapshot_info() = SnapshotInfo::toAny(answerRecord);
    // Success is left at its default of false, so this is a completed run that reports a failure.
    response.set_not_found_volume_name("/data");
    answering(agentbackuputils::JsonUtils::ToString(agentbackuputils::JsonUtils::protobufToJson(response, true)));

    BackupContext context;
    startRun(context);
    SnapshotInfo mine;
    mine.agent_version = "0818";
    std::string missing;
    // The record is replaced although the result is -1. Only a run that gives no answer at all,
    // like the exit status 1 below, leaves it alone.
    EXPECT_EQ(SnapshotUtil::remapSnapshot(&context, mine, missing), -1);
    EXPECT_EQ(mine.data_uuid, "remapped");
    EXPECT_EQ(mine.agent_version, "0818");
    EXPECT_EQ(missing, "/data");
    EXPECT_EQ(context.getErrorInfo().exception, "Vyre::Agent::RemapSnapshotFail");
    EXPECT_TRUE(capturedLog.contains("action: remap snapshot throw exception: ShadowCopy path not found")) << log();

    response.set_success(true);
    answering(agentbackuputils::JsonUtils::ToString(agentbackuputils::JsonUtils::protobufToJson(response, true)));
    missing.clear();
    // The response still carries "/data", but the name is handed out only when remapping fails, so
    // the cleared string stays empty.
    EXPECT_EQ(SnapshotUtil::remapSnapshot(&context, mine, missing), 0);
    EXPECT_EQ(missing, "");

    tool("exit 1");
    mine.data_uuid = "kept";
    EXPECT_EQ(SnapshotUtil::remapSnapshot(&context, mine, missing), -1);
    EXPECT_EQ(mine.data_uuid, "kept");
    EXPECT_TRUE(capturedLog.contains("Failed to remap snapshot")) << log();
}

TEST_F(SnapshotUtilTest, ChangeBitmapNeedsAStoredBaseAndASuccessfulAnswer)
{
    // The output goes to a marker file instead of the pipe. If the file exists, the tool was
    // started.
    tool("echo '{\"success\": true}' > " + record + "/ran");
    agentbackuputils::CbtContext cbt;
    DiskInterval interval;
    interval.volume_name = "vol";
    EXPECT_EQ(SnapshotUtil::getSnapshotUuidFromVolumeName(0, SnapshotInfo(), interval, cbt), -1);
    EXPECT_TRUE(capturedLog.contains(" snapshot  id: '0'")) << log();
    // Does not fit into 32 bits, whose lowest value is -2147483648, so a narrowed id would appear
    // as a different number in the log.
    EXPECT_EQ(SnapshotUtil::getSnapshotUuidFromVolumeName(-5000000000LL, SnapshotInfo(), interval, cbt), -1);
    EXPECT_TRUE(capturedLog.contains(" snapshot  id: '-5000000000'")) << "the 64-bit id is printed whole";
    // A valid id without a row takes a different path from 0 and negative ids: the database is
    // asked first, and the message says that nothing was found.
    EXPECT_EQ(SnapshotUtil::getSnapshotUuidFromVolumeName(99, SnapshotInfo(), interval, cbt), -1);
    EXPECT_TRUE(capturedLog.contains("Cannot find snapshot id '99'")) << log();
    EXPECT_FALSE(fs::exists(record + "/ran")) << "the tool is not run without a base";

    SnapshotInfo base;
    int64_t baseId = 0;
    ASSERT_EQ(SystemDB::addSnapshot(base, baseId), 0);
    // Now the base exists and the tool does run, but its empty answer counts as no success. The
    // request was recorded all the same and can be checked below.
    tool("true");
    EXPECT_EQ(SnapshotUtil::getSnapshotUuidFromVolumeName(baseId, SnapshotInfo(), interval, cbt), -1);
    EXPECT_TRUE(capturedLog.contains("Failed to get cbt bitmap")) << log();
    const Json::Value request = parseJsonText(readFile(record + "/request"));
    EXPECT_EQ(request["volume_name"], "vol");
    EXPECT_EQ(request["base_snapshot_id"], std::to_string(baseId));
    EXPECT_EQ(request["previous_snapshot_info"]["@type"], "type.googleapis.com/os_linux.SnapshotInfo");
}

// These mappings need neither tool nor database, so the test does without the fixture.
TEST(SnapshotUtilTables, ToolLogTypesAndErrorTypes)
{
    // The numbers follow no fixed offset (7001 gives 7002, but 7003 gives 7005), so each pair is
    // listed. 7021, 0 and 7031 show the fallback: a type without an entry of its own becomes 1000.
    const std::vector<std::pair<int, int>> events = {
        {7001, 7002}, {7002, 7003}, {7003, 7005}, {7005, 7007}, {7006, 7037}, {7014, 7075},
        {7017, 7084}, {7018, 7088}, {7020, 7118}, {7021, 1000}, {7022, 7133}, {7024, 7135},
        {7026, 7004}, {7030, 7089}, {1000, 1000}, {0, 1000},    {7031, 1000},
    };
    for (const auto& [type, id] : events) {
        EXPECT_EQ(SnapshotUtil::toEventId(type), id) << type;
    }
    // Types 0, 5 and 9 all end in the general exception, so an unknown type from the tool still
    // produces an error and is not dropped.
    const std::vector<std::pair<int, std::string>> errors = {
        {0, "Vyre::Agent::Exception"},
        {1, "Vyre::Agent::NoCustomeVolumeMatch"},
        {2, "Vyre::Agent::SnapshotNoEnoughSpace"},
        {3, "Vyre::Agent::SnapshotFailed"},
        {4, "Vyre::Agent::RemapSnapshotFail"},
        {5, "Vyre::Agent::Exception"},
        {6, "Vyre::Agent::NoFullDiskAccess"},
        {9, "Vyre::Agent::Exception"},
    };
    for (const auto& [type, name] : errors) {
        snapshot::BackupError error;
        error.set_type(type);
        error.set_exception_msg("text");
        const auto exception = SnapshotUtil::toException(error);
        EXPECT_EQ(exception->getExceptionName(), name) << type;
        EXPECT_STREQ(exception->what(), "text");
    }
    const std::string uuid = SnapshotUtil::generateDataUuid();
    // regex_match has to cover the whole string: 32 lowercase hexadecimal digits in groups of 8,
    // 4, 4, 4 and 12, joined by hyphens, with nothing before or after.
    EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << uuid;
}

} // namespace
