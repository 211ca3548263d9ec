/*
 * Checks the stored text form of BackupRestoreEvent, from the exact text of a default event
 * through a round trip to texts with absent, older or wrongly typed members. These cases read
 * through fromString or fromJson and then compare members or the text written again, so writer and
 * reader are held against each other. The last two tests leave the text form: a table drives
 * setDedupStreamToken through its status changes, and a loop checks the names of the running task
 * status codes. Each test builds its own events, so none depends on another's order.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/backup_restore_event.h"
#include "records/json_text.h"

namespace {

TEST(BackupRestoreEvent, NewEventGoldenText)
{
    const BackupRestoreEvent event;
    // The whole text is compared, which pins member names, their order and the defaults together.
    // The plan's part comes from BackupPlan itself, so a change inside the plan does not break
    // this test.
    EXPECT_EQ(event.toString(),
              R"({"abort_reason":0,"base_objects":null,"checkpoint_period":2147483647,"conflict_handle":"overwrite",)"
              R"("consistency_checked":false,"current_size":0,"data_uuid":"","dedup_stream_token":"",)"
              R"("dedup_token_status":0,"destination":"","encryption":true,"event_type":0,"finish_taken":false,)"
              R"("first_device_spec_uploaded":false,"id":0,"is_miss_scheduled":false,"main_account_id":"",)"
              R"("next_retry_time":0,"plan":)" +
                  BackupPlan().toString() +
                  R"(,"recreate_repo":false,"result_uuid":"","running_task_id":0,"running_task_status":0,)"
                  R"("sent_finish":null,"snapshot_id":0,"task_uuid":"","total_size":0,"transitioned_snapshots":[],)"
                  R"("trigger_event":0,"trigger_type":0,"using_dedup_resume":true,"version_uuid":""})");
    EXPECT_EQ(event.toJson().size(), 32U);
}

TEST(BackupRestoreEvent, RoundTripIncludingPausedEvent)
{
    BackupRestoreEvent event;
    // The largest unsigned 64-bit value: it would lose digits if the number passed through a
    // double on the way. The negative snapshot_id below likewise shows that its sign survives.
    event.id = 18446744073709551615ULL;
    event.running_task_id = 77;
    event.plan.uuid = "plan";
    event.plan.tasks.emplace("t", BackupPlanTask());
    event.plan.tasks["t"].uuid = "t";
    event.task_uuid = "t";
    event.event_type = EVENT_TYPE_RESTORE;
    event.next_retry_time = kEventPausedRetryTime;
    event.snapshot_id = -4;
    event.using_dedup_resume = false;
    event.base_objects["o"] = 1;
    event.total_size = 1ULL << 40;
    event.conflict_handle = "skip";
    event.dedup_token_status = DEDUP_TOKEN_FIXED;
    event.finish_taken = true;
    event.transitioned_snapshots = {"snapshot-a", "snapshot-b"};
    event.sent_finish = parseJson(R"({"client_status":2,"transfer_size":18446744073709551615,"version_uuid":"v"})");

    BackupRestoreEvent read;
    read.fromString(event.toString());
    EXPECT_EQ(read.toString(), event.toString());
    EXPECT_EQ(read.toJson()["next_retry_time"].asUInt(), 4294967295U);
    EXPECT_EQ(read.plan.tasks.count("t"), 1U);
}

TEST(BackupRestoreEvent, OlderStoredForms)
{
    // Either value of the older flag gives the same status, so its presence counts and not what it
    // says.
    for (const char* flag : {"true", "false"}) {
        BackupRestoreEvent older;
        older.fromJson(parseJson(std::string(R"({"is_dedup_token_vaild":)") + flag + "}"));
        EXPECT_EQ(older.dedup_token_status, DEDUP_TOKEN_FROM_OLDER_FORM) << flag;
    }
    BackupRestoreEvent both;
    // With both members present the newer one decides: 3 is read as DEDUP_TOKEN_FROM_BACKUP_START.
    both.fromJson(parseJson(R"({"is_dedup_token_vaild":true,"dedup_token_status":3})"));
    EXPECT_EQ(both.dedup_token_status, DEDUP_TOKEN_FROM_BACKUP_START);

    BackupRestoreEvent empty;
    empty.fromJson(parseJson("{}"));
    // An absent using_dedup_resume reads as false although a new event starts with true. It is the
    // one difference from a default event, so it is set back before the texts are compared.
    EXPECT_FALSE(empty.using_dedup_resume);
    empty.using_dedup_resume = true;
    EXPECT_EQ(empty.toString(), BackupRestoreEvent().toString());

    // As the previous form stored a taken finish: no report kept with it.
    BackupRestoreEvent taken;
    taken.fromJson(parseJson(R"({"finish_taken":true,"transitioned_snapshots":["snapshot-a"]})"));
    EXPECT_TRUE(taken.sent_finish.isNull());
    EXPECT_TRUE(taken.finishSent());
    EXPECT_FALSE(empty.finishSent());

    BackupRestoreEvent broken;
    broken.id = 5;
    // Text that does not parse still resets the event: the id of 5 is gone and the event reads as
    // from an empty object.
    broken.fromString("not json");
    EXPECT_EQ(broken.id, 0U);
    EXPECT_FALSE(broken.using_dedup_resume);
}

TEST(BackupRestoreEvent, WrongKindRaisesAfterEarlierMembers)
{
    BackupRestoreEvent event;
    EXPECT_THROW(event.fromJson(parseJson(R"({"id":3,"event_type":"backup"})")), Json::LogicError);
    // Reading is not all or nothing: id was assigned before event_type raised, and it keeps its 3.
    EXPECT_EQ(event.id, 3U);
    EXPECT_THROW(event.fromJson(parseJson(R"({"next_retry_time":-1})")), Json::LogicError);
}

TEST(BackupRestoreEvent, DedupTokenRules)
{
    // A FIXED token ignores whatever arrives. An empty token clears a SET one to NONE but leaves
    // one FROM_BACKUP_START alone, a different token moves to SET, and an equal one keeps the
    // status it had.
    const struct {
        int32_t status;
        const char* stored;
        const char* token;
        int32_t wantStatus;
        const char* wantToken;
    } rows[] = {
        {DEDUP_TOKEN_FROM_BACKUP_START, "kept", "", DEDUP_TOKEN_FROM_BACKUP_START, "kept"},
        {DEDUP_TOKEN_FROM_BACKUP_START, "kept", "new", DEDUP_TOKEN_SET, "new"},
        {DEDUP_TOKEN_FIXED, "fixed", "new", DEDUP_TOKEN_FIXED, "fixed"},
        {DEDUP_TOKEN_FIXED, "fixed", "", DEDUP_TOKEN_FIXED, "fixed"},
        {DEDUP_TOKEN_SET, "old", "", DEDUP_TOKEN_NONE, ""},
        {DEDUP_TOKEN_SET, "same", "same", DEDUP_TOKEN_SET, "same"},
        {DEDUP_TOKEN_FROM_OLDER_FORM, "same", "same", DEDUP_TOKEN_FROM_OLDER_FORM, "same"},
        {DEDUP_TOKEN_NONE, "", "first", DEDUP_TOKEN_SET, "first"},
    };
    for (const auto& row : rows) {
        BackupRestoreEvent event;
        event.dedup_token_status = row.status;
        event.dedup_stream_token = row.stored;
        event.setDedupStreamToken(row.token);
        EXPECT_EQ(event.dedup_token_status, row.wantStatus) << row.status << " " << row.token;
        EXPECT_EQ(event.dedup_stream_token, row.wantToken) << row.status << " " << row.token;
    }
}

TEST(BackupRestoreEvent, RunningTaskStatusNames)
{
    const char* names[] = {"waiting", "running", "pausing", "canceling", "force_stoping", "error"};
    for (int32_t status = 0; status < 6; ++status) {
        EXPECT_EQ(runningTaskStatusToString(status), names[status]);
    }
    // The codes just past both ends give an empty name instead of reading outside the known range.
    EXPECT_EQ(runningTaskStatusToString(6), "");
    EXPECT_EQ(runningTaskStatusToString(-1), "");
}

} // namespace
