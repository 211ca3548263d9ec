// The first jobs of the backup chain against the management service's REST stand-in and a real system database.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "event-handlers/backup/jobs/start_jobs.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "state/backup_data_manager.h"
#include "support/rest_api.h"
#include "support/sqlite_shell.h"
#include "system-db/system_db.h"

namespace {

using Rest = palisor::testing::LoopbackManagementRest;
constexpr const char* kStartRoute = "/agent-backup/v1/backup/start";
constexpr const char* kBaseRoute = "/agent-backup/v1/backup/base-object";
// This is 2^53 + 1, which a double cannot hold: it would round to 9007199254740992. An id that
// passed through a double on its way into the request or the query would therefore fail the
// comparisons below.
constexpr uint64_t kDeviceId = 9007199254740993ULL;

// Used for the literals of the tables and for recorded request bodies alike, so that bodies are
// compared as values and neither member order nor white space matters.
Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// Wraps the text under "data", where both routes' answers carry their content. Rows that play
// another server's answer call parse directly and so lack this member.
Json::Value startAnswer(const std::string& data)
{
    Json::Value answer;
    answer["data"] = parse(data);
    return answer;
}

// Runs the real chain with its state in process-wide singletons: the system database, the stop
// flag, the key-value cache and the API service. Each test therefore has to set them up afresh and
// put them back, while `rest` and `context` are new with each fixture object.
class BackupStartJobs : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
        BackupDataManager::getInstance().setStopRequested(false, 0);
        // The connection set below is kept in this store, so the store has to be in place first.
        // Replacing it later loses the connection, which the device id test makes use of.
        Cache::KVService::getInstance().init(new Cache::MemoryStore);
        palisor::testing::signInTo(rest);
        ConnectionInfo connection;
        connection.device_id = kDeviceId;
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, ProxyInfo()), 0);
        // Stays in force for every fetch of a test until another standing answer replaces it,
        // unlike the start route, which the tests answer themselves.
        rest.setStanding("GET", kBaseRoute,
                         Rest::json(startAnswer(R"({"base_objects":{"1":{"target_version_uuid":"v-1"}}})")));
    }
    // The singletons outlive the fixture, so they are reset here, while the members are still
    // alive. The stop flag matters most: the last test leaves it set.
    void TearDown() override
    {
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        Cache::KVService::getInstance().init(nullptr);
        BackupDataManager::getInstance().setStopRequested(false, 0);
        SystemDB::deinitialize();
    }

    // Leaves running_task_id and base_objects unset, so both jobs have work to do. A test that
    // wants a job skipped fills in its marker. trigger_event is set for either trigger type,
    // though only type 2 sends it.
    BackupRestoreEvent event(int32_t triggerType = 1)
    {
        BackupRestoreEvent value;
        value.id = 12;
        value.event_type = 1;
        value.task_uuid = "plan-task-1";
        value.trigger_type = triggerType;
        value.trigger_event = 44;
        return value;
    }

    // Replaces the event in the shared context, then runs a new chain: the start job first, the
    // base object job as its successor. Results of an earlier call in the same test are thus
    // overwritten. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    int runChain(const BackupRestoreEvent& start)
    {
        EXPECT_EQ(context.setEvent(start, true), 0);
        BackupStartJob chain(std::make_unique<GetBaseObjectJob>());
        return chain.handle(&context);
    }

    // Holds the requests of the whole test so far, not just those of the last run.
    std::vector<Json::Value> startRequests() const
    {
        std::vector<Json::Value> bodies;
        for (const auto& request : rest.requestsTo("POST", kStartRoute)) {
            bodies.push_back(parse(request.body));
        }
        return bodies;
    }

    Rest rest;
    BackupContext context;
};

TEST_F(BackupStartJobs, ARunningTaskIsCreatedWithItsIdentifiersAndTheBaseObjectsFetched)
{
    struct Row {
        const char* name;
        int32_t triggerType;
        const char* data;
        const char* versionUuid;
        const char* resultUuid;
    } rows[] = {
        {"uuid pair, scheduled", 1,
         R"({"running_task_id":9007199254740995,"version_uuid":"ver-a","result_uuid":"res-a"})", "ver-a", "res-a"},
        {"numeric ids win, event trigger", 2,
         R"({"running_task_id":7,"version_id":31,"result_id":9007199254740997,"version_uuid":"x","result_uuid":"y"})",
         "31", "9007199254740997"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rest.script("POST", kStartRoute, {Rest::json(startAnswer(row.data))});
        // Requests pile up over the rows, so the count before the run is the index of the new one:
        // 0 for the first row, 1 for the second. If no request went out, at() throws instead of
        // yielding an old body.
        const size_t before = startRequests().size();
        EXPECT_EQ(runChain(event(row.triggerType)), 0);
        const Json::Value request = startRequests().at(before);
        Json::Value expected;
        expected["trigger_type"] = row.triggerType;
        // Json::Value equality compares the type as well as the value, and the reader yields an
        // unsigned number for one above the 32-bit int range, so the expected id has to be
        // unsigned too.
        expected["device_id"] = Json::UInt64(kDeviceId);
        expected["plan_task_uuid"] = "plan-task-1";
        if (row.triggerType == 2) {
            expected["trigger_event"] = 44;
        }
        // Compares the whole object, so an extra member fails as well, such as a trigger_event
        // sent with trigger type 1.
        EXPECT_EQ(request, expected);
        const BackupRestoreEvent stored = context.getEvent();
        EXPECT_EQ(stored.running_task_id, parse(row.data)["running_task_id"].asUInt64());
        // Numeric ids are stored as decimal text: in the second row version_id 31 becomes "31" and
        // the "x" beside it is ignored.
        EXPECT_EQ(stored.version_uuid, row.versionUuid);
        EXPECT_EQ(stored.result_uuid, row.resultUuid);
        EXPECT_EQ(stored.base_objects["1"]["target_version_uuid"].asString(), "v-1");
    }
    const auto baseRequests = rest.requestsTo("GET", kBaseRoute);
    ASSERT_FALSE(baseRequests.empty());
    EXPECT_EQ(baseRequests.back().query, "?device_id=" + std::to_string(kDeviceId));
}

TEST_F(BackupStartJobs, MarkersOfAnEarlierRunSkipTheServerUnlessBaseObjectsAreEmpty)
{
    BackupRestoreEvent done = event();
    done.running_task_id = 5;
    // One member makes this non-empty, even though the member's own value is an empty object.
    done.base_objects = parse(R"({"1":{}})");
    EXPECT_EQ(runChain(done), 0);
    EXPECT_TRUE(startRequests().empty());
    EXPECT_TRUE(rest.requestsTo("GET", kBaseRoute).empty());

    for (const char* empty : {"{}", "[]"}) {
        done.base_objects = parse(empty);
        EXPECT_EQ(runChain(done), 0);
    }
    // One fetch for each of the two empty forms; the run before them made none. The start job
    // stays skipped throughout, as running_task_id is still 5.
    EXPECT_EQ(rest.requestsTo("GET", kBaseRoute).size(), 2u);
    EXPECT_TRUE(startRequests().empty());
}

// Base objects absent from a 2xx answer are not "no base": the job is tried again, nothing stored, so the next image is
// not taken whole and no local snapshot loses its place as a base. An empty object or array is the server's "no base",
// stored as the object that the snapshot tool reads; a list is stored as it came.
TEST_F(BackupStartJobs, BaseObjectsMissingFromTheAnswerAreTriedAgainAndAnEmptyObjectIsNoBase)
{
    BackupRestoreEvent started = event();
    // Keeps the start job from asking the server, so the code of each row comes from the base
    // object job alone.
    started.running_task_id = 5;
    const struct {
        const char* name;
        Rest::Answer answer;
        int code;
        Json::Value stored;
    } rows[] = {
        {"a JSON object of another server", Rest::json(parse(R"({"status":"ok"})")), 5, Json::Value()},
        {"base objects that are a text", Rest::json(startAnswer(R"({"base_objects":"none"})")), 5, Json::Value()},
        {"OK", Rest::text(200, "OK"), 5, Json::Value()},
        {"white space", Rest::text(200, "\r\n"), 5, Json::Value()},
        {"no base", Rest::json(startAnswer(R"({"base_objects":{}})")), 0, Json::Value(Json::objectValue)},
        {"no base as an empty array", Rest::json(startAnswer(R"({"base_objects":[]})")), 0,
         Json::Value(Json::objectValue)},
        {"base objects as a list", Rest::json(startAnswer(R"({"base_objects":[1]})")), 0, parse("[1]")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rest.setStanding("GET", kBaseRoute, row.answer);
        // `started` has no base objects, and setting it again clears what the row before stored,
        // so each row really fetches.
        EXPECT_EQ(runChain(started), row.code);
        // A null value and an empty object are not equal here, which is what tells "nothing
        // stored" from "no base". The "[]" answer has to come out as {}, while [1] stays a list.
        EXPECT_EQ(context.getEvent().base_objects, row.stored);
    }
}

TEST_F(BackupStartJobs, UnusableAnswersAndServerErrorsGiveTheirCodes)
{
    struct Row {
        const char* name;
        Rest::Answer answer;
        // 5 is the code of answers worth another try, 2 that of a refusal. The status alone does
        // not decide: a bare 500 gives 5, but the 500 whose body describes maintenance gives 2.
        int code;
        // An empty text is found in any log, so the row with running task id 0 checks its code
        // only.
        const char* logged;
    } rows[] = {
        {"no identifier pair", Rest::json(startAnswer(R"({"running_task_id":3,"version_id":1})")), 4,
         "cannot find correct response field"},
        {"running task id 0", Rest::json(startAnswer(R"({"running_task_id":0,"version_uuid":"v","result_uuid":"r"})")),
         3, ""},
        {"rejected", Rest::text(400, "{}"), 2, "exception: "},
        {"server failure", Rest::text(500, "{}"), 5, "exception: "},
        // Answers in the server's place: tried again soon, as after a server failure.
        {"a JSON object of another server", Rest::json(parse(R"({"status":"ok"})")), 5,
         "exception: POST /agent-backup/v1/backup/start: HTTP 200 without \"data\".\"running_task_id\" as an integer"},
        {"a running task id that is text",
         Rest::json(startAnswer(R"({"running_task_id":"3","version_uuid":"v","result_uuid":"r"})")), 5, "exception: "},
        {"OK", Rest::text(200, "OK"), 5, "exception: HTTP 200 with a body that is no JSON"},
        {"suspended account", Rest::json(parse(R"({"message":"public key is in blacklist"})"), 403), 2,
         "account been suspend"},
        {"maintenance", Rest::json(parse(R"({"service":"ksr-bkp-srv","error_code":"12290","error_desc":"m"})"), 500), 2,
         "Server is updating, ["},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rest.script("POST", kStartRoute, {row.answer});
        // A fresh event without a running_task_id makes the start job ask the server in every row,
        // which uses up the one answer scripted for it.
        EXPECT_EQ(runChain(event()), row.code);
        EXPECT_NE(log().find(row.logged), std::string::npos);
    }
    EXPECT_TRUE(rest.requestsTo("GET", kBaseRoute).empty()) << "the chain stops at the failed job";
}

// The server has started the running task when the event cannot be stored: the task stays held for the finish
// report of the failed backup, which carries why it failed.
TEST_F(BackupStartJobs, ARunningTaskWhoseEventCannotBeStoredIsHeldWithTheReason)
{
    rest.setStanding("POST", kStartRoute,
                     Rest::json(startAnswer(R"({"running_task_id":31,"version_uuid":"v-31","result_uuid":"r-31"})")));
    // The event has to be stored before the trigger exists, since the trigger refuses every later
    // insert into the table. That is also why the chain is built by hand: runChain would store the
    // event again and fail before the start job ran.
    ASSERT_EQ(context.setEvent(event(), true), 0);
    palisor::testing::sqliteShell(dir / "system-db.sqlite",
                                  "CREATE TRIGGER refuse_event BEFORE INSERT ON backup_restore_event_table "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    BackupStartJob chain(std::make_unique<GetBaseObjectJob>());
    EXPECT_EQ(chain.handle(&context), 4);
    EXPECT_NE(log().find("Failed to update event"), std::string::npos);
    // Read from the context, which keeps the identifiers of the answer although the database
    // refused them.
    const BackupRestoreEvent held = context.getEvent();
    EXPECT_EQ(held.running_task_id, 31u);
    EXPECT_EQ(held.version_uuid, "v-31");
    EXPECT_EQ(held.result_uuid, "r-31");
    const BackupErrorInfo error = context.getErrorInfo();
    EXPECT_EQ(error.exception, "orvik::exception::IOError") << "the data folder is not full";
    EXPECT_EQ(error.error_no, EIO);
    EXPECT_NE(error.error_msg.find("the backup event could not be stored"), std::string::npos) << error.error_msg;
    EXPECT_TRUE(rest.requestsTo("GET", kBaseRoute).empty());
}

TEST_F(BackupStartJobs, AConnectionThatCannotBeReadIsNeverSentAsDeviceZero)
{
    // An empty store takes the place of the one SetUp filled, so the connection, and with it the
    // device id, can no longer be read.
    Cache::KVService::getInstance().init(new Cache::MemoryStore);
    EXPECT_EQ(runChain(event()), 5);
    EXPECT_TRUE(startRequests().empty());
    EXPECT_NE(log().find("Failed to get main account id"), std::string::npos);
}

TEST_F(BackupStartJobs, StopsBetweenJobsGiveSixForAServiceStopAndSevenForAnyOtherReason)
{
    // Both markers are set, so neither job needs the server and the codes below can only come from
    // the stop request: reason 1 gives 6, reason 2 gives 7.
    BackupRestoreEvent done = event();
    done.running_task_id = 5;
    done.base_objects = parse(R"({"1":{}})");
    BackupDataManager::getInstance().setStopRequested(true, 1);
    EXPECT_EQ(runChain(done), 6);
    BackupDataManager::getInstance().setStopRequested(true, 2);
    EXPECT_EQ(runChain(done), 7);
}

} // namespace
