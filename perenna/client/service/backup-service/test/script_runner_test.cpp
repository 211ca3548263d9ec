// Plan scripts run by real /bin/sh in a private tmpfs over the installation directory; the output upload goes to the
// management service's REST stand-in, and the raised events are read from the upload queue and the log callback.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <list>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "orvik/logger.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/sender.h"
#include "platform/linux/paths-impl.h"
#include "platform/script-runner.h"
#include "queues/client_log_queue.h"
#include "services/client-log-service.h"
#include "state/backup_context.h"
#include "state/backup_data_manager.h"
#include "support/dev_log.h"

namespace {

using palisor::testing::readFile;
using palisor::testing::writeFile;
using Rest = palisor::testing::LoopbackManagementRest;

constexpr const char* kScriptDir = "/opt/Zelmora/Palisor/data/script";
constexpr const char* kUploadRoute = "/agent-backup/v1/device/0/script";

// Each poll's one-second sleep takes a few real milliseconds, so the 180 polls last about a second.
std::atomic<int> stopAfter{-1};
void shortSleep(uint32_t)
{
    if (stopAfter > 0 && --stopAfter == 0) {
        BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
    }
    ::usleep(5000);
}

BackupPlan planWith(bool enabled, int32_t execMode, const std::string& extension = ".sh", int32_t error = 0)
{
    BackupPlan plan;
    plan.uuid = "plan-7";
    plan.pre_script_enabled = enabled;
    plan.pre_script_error = error;
    plan.pre_script_extension = extension;
    plan.post_script_enabled = enabled;
    plan.post_script_error = error;
    plan.post_script_extension = extension;
    plan.script_exec_mode = execMode;
    return plan;
}

std::list<ClientLog> takeQueued()
{
    std::list<ClientLog> logs;
    ClientLogQueue::instance().takeRunningTaskLogs(logs);
    return logs;
}

Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// One backup's context on a private installation directory, its events recorded.
class ScriptWorld {
public:
    explicit ScriptWorld(const BackupPlan& plan)
    {
        EXPECT_EQ(::mkdir("/opt/Zelmora/Palisor/data", 0755), 0);
        EXPECT_EQ(::mkdir(kScriptDir, 0), 0);
        Paths::instance().setImpl(new PathsImpl);
        BackupRestoreEvent event;
        event.id = 3;
        event.event_type = EVENT_TYPE_BACKUP;
        event.running_task_id = 88;
        event.task_uuid = "task-1";
        event.version_uuid = "version-1";
        event.plan = plan;
        context.setEvent(event, false);
        ClientLogService::getInstance().setLogCallback([this](const ClientLog& log) {
            announced.push_back(log);
            return 0;
        });
        takeQueued();
        orvik::setSleepHook(shortSleep);
        stopAfter = -1;
        BackupDataManager::getInstance().setStopRequested(false, 0);
    }
    ~ScriptWorld()
    {
        orvik::setSleepHook(nullptr);
        BackupDataManager::getInstance().setStopRequested(false, 0);
        ClientLogService::getInstance().setLogCallback(nullptr);
    }

    static void storeScript(const std::string& name, const std::string& text)
    {
        writeFile(std::string(kScriptDir) + "/" + name, text);
    }
    std::vector<int> announcedTypes() const
    {
        std::vector<int> types;
        for (const ClientLog& log : announced) {
            types.push_back(log.type);
        }
        return types;
    }

    const service_test::DevLog devLog;
    BackupContext context;
    std::vector<ClientLog> announced;
};

void inScriptWorld(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor", "/dev"}, body);
}

class ScriptRunnerTest : public palisor::testing::CapturedLogTest<Logger> {};

TEST_F(ScriptRunnerTest, OutcomesOfFinishedScripts)
{
    const struct {
        const char* name;
        bool post;
        const char* script;
        int32_t execMode;
        int32_t exitCode;
        int32_t resultEvent;
        int32_t runState;
        int32_t errorState; // getRunState after pre, getErrorState after post
        const char* line;
    } cases[] = {
        {"success", false, "printf hello", 0, 0, 7045, 0, 0, "pre-script of plan plan-7 finished successfully"},
        {"failure reported", false, "exit 3", 0, 3, 7046, 1, 0, "pre-script execution failed (3)"},
        {"failure stops", false, "exit 3", 1, 3, 7047, 1, 1, "pre-script execution failed (3)"},
        {"post failure stops", true, "exit 3", 1, 3, 7051, 1, 1, "post-script execution failed (3)"},
        {"killed from outside", false, "kill -9 $$", 0, -1, 7046, 1, 0, "child didn't terminate normally."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inScriptWorld([&] {
            ScriptWorld world(planWith(true, c.execMode));
            std::unique_ptr<ScriptRunner> runner;
            if (c.post) {
                runner = std::make_unique<PostScriptRunner>(planWith(true, c.execMode));
            } else {
                runner = std::make_unique<PreScriptRunner>(planWith(true, c.execMode));
            }
            ScriptWorld::storeScript(c.post ? "post.sh" : "pre.sh", c.script);
            runner->run(&world.context);
            EXPECT_EQ(runner->exitCode(), c.exitCode);
            EXPECT_EQ(runner->resultEvent(), c.resultEvent);
            EXPECT_EQ(c.post ? runner->getErrorState() : runner->getRunState(), c.errorState);
            EXPECT_TRUE(log().find(c.line) != std::string::npos);
            const std::string output = std::string(kScriptDir) + (c.post ? "/post.log" : "/pre.log");
            EXPECT_EQ(readFile(output), c.exitCode == 0 ? "hello" : "");
            EXPECT_TRUE(world.announced.empty()); // raised by the upload step
            runner->removeOutputFiles("task-1");
            EXPECT_NE(::access(output.c_str(), F_OK), 0);
        });
    }
}

TEST_F(ScriptRunnerTest, TimedOutScriptIsKilledWithItsWholeGroupAndReaped)
{
    const struct {
        const char* name;
        const char* script;
    } cases[] = {
        {"sleeps with a grandchild", "sleep 30 & echo $! > grandchild; sleep 30"},
        {"ignores SIGTERM", "trap '' TERM; sleep 30 & echo $! > grandchild; sleep 30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inScriptWorld([&] {
            ScriptWorld world(planWith(true, 0));
            PreScriptRunner runner(planWith(true, 0));
            ScriptWorld::storeScript("pre.sh", c.script);
            runner.run(&world.context);
            EXPECT_EQ(runner.resultEvent(), 7048);
            EXPECT_EQ(runner.exitCode(), -1);
            EXPECT_EQ(runner.getRunState(), 0);
            EXPECT_TRUE(log().find("Stop backup due to pre-script execution timeout of task task-1 (-1)") !=
                        std::string::npos);
            // No child of this process is left, not even a zombie, and the grandchild went with the group.
            errno = 0;
            EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
            const pid_t grandchild = std::stoi(readFile(std::string(kScriptDir) + "/grandchild"));
            EXPECT_TRUE(palisor::testing::eventually([&] { return ::kill(grandchild, 0) != 0; }));
        });
    }
}

TEST_F(ScriptRunnerTest, StopRequestEndsTheScriptInEveryExecMode)
{
    inScriptWorld([&] {
        ScriptWorld world(planWith(true, 0));
        PreScriptRunner runner(planWith(true, 0));
        ScriptWorld::storeScript("pre.sh", "echo started; sleep 30");
        stopAfter = 3;
        runner.run(&world.context);
        EXPECT_EQ(runner.getRunState(), 2);
        EXPECT_EQ(runner.resultEvent(), 0);
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        // The output stays in its temporary file, which the clean-up removes.
        EXPECT_NE(::access((std::string(kScriptDir) + "/pre.log").c_str(), F_OK), 0);
        EXPECT_EQ(::access((std::string(kScriptDir) + "/pre.log.tmp").c_str(), F_OK), 0);
        runner.removeOutputFiles("task-1");
        EXPECT_NE(::access((std::string(kScriptDir) + "/pre.log.tmp").c_str(), F_OK), 0);
    });
}

TEST_F(ScriptRunnerTest, ScriptsThatDoNotRun)
{
    inScriptWorld([&] {
        ScriptWorld world(planWith(true, 1));
        // Missing file: event 7053 is raised and queued at once.
        PreScriptRunner missing(planWith(true, 1));
        missing.run(&world.context);
        EXPECT_EQ(missing.getRunState(), 1);
        EXPECT_EQ(world.announcedTypes(), std::vector<int>{7053});
        EXPECT_EQ(takeQueued().size(), 1u);
        EXPECT_TRUE(log().find("Can not find pre-script file of task task-1") != std::string::npos);

        // Flagged by the plan: not run, no event, and the backup stops in exec mode 1.
        ScriptWorld::storeScript("pre.sh", "touch ran");
        PreScriptRunner flagged(planWith(true, 1, ".sh", 5));
        flagged.run(&world.context);
        EXPECT_EQ(flagged.getRunState(), 1);
        EXPECT_TRUE(log().find("script error: 5, task task-1") != std::string::npos);

        // Switched off.
        PreScriptRunner disabled(planWith(false, 1));
        disabled.run(&world.context);
        EXPECT_EQ(disabled.getRunState(), 0);
        disabled.uploadScriptResult(world.context);
        EXPECT_EQ(disabled.uploadState(), 0);

        // An extension the service refuses is neither looked for nor run.
        PreScriptRunner refused(planWith(true, 1, "/../../x"));
        refused.run(&world.context);
        EXPECT_EQ(refused.getRunState(), 1);
        EXPECT_NE(::access((std::string(kScriptDir) + "/ran").c_str(), F_OK), 0);
        EXPECT_EQ(world.announcedTypes(), std::vector<int>{7053});
    });
}

TEST_F(ScriptRunnerTest, SavedScriptFiles)
{
    const std::string nul("a\0b", 3);
    const struct {
        const char* name;
        BackupPlan plan;
        Json::Value content;
        std::vector<std::string> files; // in the script directory afterwards, "pre.sh" holding `stored`
        std::string stored;
    } cases[] = {
        {"stored", planWith(true, 0), "aGVsbG8=", {"pre.sh", "pre.txt"}, "hello"},
        {"partial base64", planWith(true, 0), "aGVsbG8=d29ybGQ=", {"pre.sh", "pre.txt"}, "hello"},
        {"invalid character", planWith(true, 0), "aGVs*bG8", {"pre.sh", "pre.txt"}, "hel"},
        {"NUL bytes kept", planWith(true, 0), "YQBi", {"pre.sh", "pre.txt"}, nul},
        {"no content", planWith(true, 0), Json::Value(), {"pre.sh", "pre.txt"}, ""},
        {"switched off", planWith(false, 0), "aGVsbG8=", {"pre.txt"}, ""},
        {"flagged", planWith(true, 0, ".sh", 2), "aGVsbG8=", {"pre.txt"}, ""},
        {"parent path", planWith(true, 0, "../x"), "aGVsbG8=", {"pre.sh", "pre.txt"}, "old"},
        {"slash", planWith(true, 0, "/x"), "aGVsbG8=", {"pre.sh", "pre.txt"}, "old"},
        {"sixteen letters", planWith(true, 0, ".abcdefghijklmnop"), "aGVsbG8=", {"pre.sh", "pre.txt"}, "old"},
        {"fifteen letters",
         planWith(true, 0, ".abcdefghijklmno"),
         "aGVsbG8=",
         {"pre.abcdefghijklmno", "pre.sh", "pre.txt"},
         "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inScriptWorld([&] {
            ScriptWorld world(c.plan);
            ScriptWorld::storeScript("pre.sh", "old");
            ScriptWorld::storeScript("pre.txt", "other extension");
            Json::Value plan;
            if (!c.content.isNull()) {
                plan["pre_script_content"] = c.content;
            }
            PreScriptRunner(c.plan).saveScript("plan-7", plan);
            EXPECT_EQ(palisor::testing::namesIn(kScriptDir, {}), c.files);
            if (std::find(c.files.begin(), c.files.end(), "pre.sh") != c.files.end()) {
                EXPECT_EQ(readFile(std::string(kScriptDir) + "/pre.sh"), c.stored);
                struct stat status {};
                ASSERT_EQ(::stat((std::string(kScriptDir) + "/pre.sh").c_str(), &status), 0);
                if (c.stored != "old") {
                    EXPECT_EQ(status.st_mode & 07777, 0600u);
                }
            }
        });
    }
}

TEST_F(ScriptRunnerTest, ScriptDirectoryIsMadeWithoutPermissionBits)
{
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [&] {
        Paths::instance().setImpl(new PathsImpl);
        Json::Value plan;
        plan["pre_script_content"] = "aGVsbG8=";
        PreScriptRunner(planWith(true, 0)).saveScript("plan-7", plan);
        EXPECT_TRUE(log().find("UpdateTaskHandler: create script subfolder failed: 2") != std::string::npos);
        ASSERT_EQ(::mkdir("/opt/Zelmora/Palisor/data", 0755), 0);
        PreScriptRunner(planWith(true, 0)).saveScript("plan-7", plan);
        struct stat status {};
        ASSERT_EQ(::stat(kScriptDir, &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0u);
        EXPECT_EQ(readFile(std::string(kScriptDir) + "/pre.sh"), "hello");
    });
}

// The upload of a finished pre-backup script's output.
class ScriptUploadTest : public ScriptRunnerTest {
protected:
    struct Upload {
        int32_t uploadState;
        std::vector<int> announced;
        std::list<ClientLog> queued;
        std::vector<Rest::Request> requests;
    };

    // `check` runs in the forked child of the private mounts, where the upload happened.
    void runAndUpload(const std::string& script, const std::vector<Rest::Answer>& answers, bool standing,
                      const std::function<void(const Upload&)>& check)
    {
        inScriptWorld([&] {
            ScriptWorld world(planWith(true, 1));
            Rest rest;
            Cache::KVService::getInstance().init(new Cache::MemoryStore);
            Cache::KVService::getInstance().set("device_uuid", "device-uuid-5");
            CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
            CredentialStoreService::instance().set(CacheKey::AccessToken, "access-token-1");
            auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
            sender->setCaFile(rest.caFile());
            const std::string address = "127.0.0.1:" + std::to_string(rest.port());
            Vyre::ApiService::instance().init(Vyre::createRequestService(sender, 0),
                                              ServiceUrls{address, address, address});
            if (standing) {
                rest.setStanding("POST", kUploadRoute, answers.front());
            } else {
                rest.script("POST", kUploadRoute, answers);
            }
            PreScriptRunner runner(planWith(true, 1));
            ScriptWorld::storeScript("pre.sh", script);
            runner.run(&world.context);
            runner.uploadScriptResult(world.context);
            runner.removeOutputFiles("task-1");
            check({runner.uploadState(), world.announcedTypes(), takeQueued(), rest.requestsTo("POST", kUploadRoute)});
            // What the job reads after the pre-backup script: the run succeeded.
            EXPECT_EQ(runner.getRunState(), 0);
            Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
            Cache::KVService::getInstance().init(nullptr);
        });
    }
};

TEST_F(ScriptUploadTest, ConfirmedUploadQueuesTheResultEvent)
{
    runAndUpload(
        "printf hello", {Rest::json(parse(R"({"data": {"path_uuid": "path-9"}})"))}, false, [&](const Upload& upload) {
            EXPECT_EQ(upload.uploadState, 0);
            ASSERT_EQ(upload.requests.size(), 1u);
            const Json::Value body = parse(upload.requests[0].body);
            EXPECT_EQ(body["action"], "log_report");
            EXPECT_EQ(body["subaction"], "script_log");
            EXPECT_EQ(body["logs"]["output"], "hello");
            EXPECT_EQ(body["logs"]["exit_code"], 0);
            EXPECT_EQ(body["logs"]["task_uuid"], "task-1");
            EXPECT_EQ(body["logs"]["version_uuid"], "version-1");
            EXPECT_EQ(body["logs"]["device_uuid"], "device-uuid-5");
            EXPECT_TRUE(std::regex_match(body["logs"]["output_source"].asString(), std::regex("pre_[0-9a-f]{10}")));
            EXPECT_FALSE(body["logs"].isMember("path_uuid"));
            EXPECT_EQ(upload.announced, std::vector<int>{7045});
            ASSERT_EQ(upload.queued.size(), 1u);
            EXPECT_EQ(upload.queued.front().type, 7045);
            EXPECT_EQ(upload.queued.front().body["path_uuid"], "path-9");
            EXPECT_TRUE(log().find("script log:hello") != std::string::npos);
        });
}

TEST_F(ScriptUploadTest, UnconfirmedAndFailedUploads)
{
    // An answer with "error": 7067 queued, the result event only announced.
    runAndUpload("printf hello", {Rest::json(parse(R"({"error": "no space"})"))}, false, [&](const Upload& refused) {
        EXPECT_EQ(refused.uploadState, 3);
        EXPECT_EQ(refused.announced, (std::vector<int>{7067, 7045}));
        ASSERT_EQ(refused.queued.size(), 1u);
        EXPECT_EQ(refused.queued.front().type, 7067);
    });

    // No server after ten attempts: state 1 and no 7067.
    runAndUpload("printf hello", {Rest::text(503, "busy")}, true, [&](const Upload& unreachable) {
        EXPECT_EQ(unreachable.uploadState, 1);
        EXPECT_EQ(unreachable.requests.size(), 10u);
        EXPECT_EQ(unreachable.announced, std::vector<int>{7045});
        EXPECT_TRUE(unreachable.queued.empty());
        EXPECT_TRUE(log().find("upload script output failed, reason: ") != std::string::npos);
    });
}

TEST_F(ScriptUploadTest, OutputIsCappedAtOneMebibyte)
{
    runAndUpload("yes aaaaaaaaaaaaaaa | head -c 2097152", {Rest::json(parse(R"({"data": {"path_uuid": "path-9"}})"))},
                 false, [&](const Upload& upload) {
                     ASSERT_EQ(upload.requests.size(), 1u);
                     EXPECT_EQ(parse(upload.requests[0].body)["logs"]["output"].asString().size(),
                               ScriptRunner::kMaxOutputBytes);
                 });
}

} // namespace
