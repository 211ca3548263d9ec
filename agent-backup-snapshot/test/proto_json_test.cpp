/*
 * Checks two JSON forms of the protobuf messages. Snapshot::getJson walks a message field by
 * field, while protobufToJson writes a wire form that jsonToProtobuf reads back. Both are compared
 * with golden files, and the tests pin down where they differ, such as unset maps and packed
 * messages. Parsing failures do not reach the caller as errors: they show as a message without the
 * data and a line in the log, which the fixture captures.
 */
#include <Snapshot/proto-util.h>

#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/protobuf-json.h>
#include <agent-backup-utils/utils/utils.h>

#include <palisor/testing/captured_log.h>

#include "linux.pb.h"
#include "snapshot.pb.h"
#include "support/sample_snapshot_info.h"

#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <string>

using agentbackuputils::JsonUtils::FromString;
using agentbackuputils::JsonUtils::jsonToProtobuf;
using agentbackuputils::JsonUtils::protobufToJson;
using agentbackuputils::JsonUtils::ReadOneJSONFromFile;
using agentbackuputils::JsonUtils::ToString;
using google::protobuf::util::MessageDifferencer;

namespace {

// Reads an expected document from the directory the build passes in as a macro. The object check
// makes an unreadable golden file fail under its own name and not just as a mismatch.
Json::Value golden(const std::string& name)
{
    const Json::Value value = ReadOneJSONFromFile(std::string(SNAPSHOT_TEST_GOLDEN_DIR) + "/" + name);
    EXPECT_TRUE(value.isObject()) << name;
    return value;
}

// Compact text compares numbers by value and keeps strings apart from numbers.
void expectSameJson(const Json::Value& actual, const Json::Value& expected)
{
    // JsonCpp keeps object members sorted by key, so the order of fields in the golden file does
    // not matter.
    EXPECT_EQ(ToString(actual), ToString(expected));
}

class ProtoJson : public palisor::testing::CapturedLogTest<agentbackuputils::Logger> {};

} // namespace

TEST_F(ProtoJson, WalkerFormMatchesGolden)
{
    expectSameJson(Snapshot::getJson(snapshot_test::sampleSnapshotInfo()), golden("snapshot_info_walker.json"));
}

TEST_F(ProtoJson, WireFormMatchesGolden)
{
    expectSameJson(protobufToJson(snapshot_test::sampleSnapshotInfo(), true), golden("snapshot_info_wire.json"));
}

TEST_F(ProtoJson, WireFormParsesBackToTheSameRecord)
{
    const os_linux::SnapshotInfo sample = snapshot_test::sampleSnapshotInfo();
    for (bool enumsAsInts : {true, false}) {
        const Json::Value wire = protobufToJson(sample, enumsAsInts);
        // The flag changes how enums are written, as the number -2 or as the name, and the parser
        // has to accept both.
        EXPECT_EQ(wire["error"], enumsAsInts ? Json::Value(-2) : Json::Value("SNAPSHOT_ERROR_DB"));
        EXPECT_TRUE(MessageDifferencer::Equals(jsonToProtobuf<os_linux::SnapshotInfo>(wire), sample));
    }
    EXPECT_EQ(log(), "");
}

TEST_F(ProtoJson, EmptyMapsAndUnsetMessages)
{
    os_linux::DeviceSpec spec;
    // The walker writes an unset map as null and an unset list as an empty array. The wire form
    // writes the map as an empty object, so readers cannot treat the two forms alike.
    EXPECT_TRUE(Snapshot::getJson(spec)["disk_layout"].isNull());
    EXPECT_TRUE(Snapshot::getJson(spec)["images"].isArray());
    EXPECT_TRUE(protobufToJson(spec, true)["disk_layout"].isObject());
    EXPECT_TRUE(protobufToJson(spec, true)["disk_layout"].empty());

    // An unset device spec is written as the object of its defaults.
    const Json::Value record = Snapshot::getJson(os_linux::SnapshotInfo());
    const Json::Value& defaults = record["device_spec"];
    ASSERT_TRUE(defaults.isObject());
    EXPECT_EQ(defaults["is_bootable"], Json::Value(false));
    // 64-bit integers are written as strings, since a JSON number read as a double loses precision
    // above 2^53.
    EXPECT_EQ(defaults["snapshot_start_time"], Json::Value("0"));
    EXPECT_TRUE(defaults["images"].isArray() && defaults["images"].empty());
    // Reading an absent key from a const Json::Value also gives null, so isMember is needed to
    // tell a null member from a missing one.
    EXPECT_TRUE(defaults.isMember("disk_layout") && defaults["disk_layout"].isNull());
    EXPECT_FALSE(defaults.isMember("mount_map"));
    EXPECT_FALSE(defaults.isMember("unsupported_volumes"));
    EXPECT_TRUE(record["base_images"].isNull());
}

TEST_F(ProtoJson, MapKeysAreText)
{
    // One key is 2^64 - 1, the largest uint64 value, which a signed 64-bit conversion would turn
    // into -1.
    snapshot::RunSnapshotRequest request;
    (*request.mutable_snapshot_info_list())[18446744073709551615ULL].PackFrom(os_linux::SnapshotInfo());
    (*request.mutable_snapshot_info_list())[7].PackFrom(os_linux::SnapshotInfo());
    const Json::Value walked = Snapshot::getJson(request);
    // Member names come back in text order, which puts "18446744073709551615" before "7".
    EXPECT_EQ(walked["snapshot_info_list"].getMemberNames(), (std::vector<std::string>{"18446744073709551615", "7"}));
    // The walker shows a packed message by its plain type_url field; the wire form uses "@type"
    // instead.
    EXPECT_EQ(walked["snapshot_info_list"]["7"]["type_url"].asString(), "type.googleapis.com/os_linux.SnapshotInfo");
}

TEST_F(ProtoJson, UnsupportedFieldTypeGivesNullAndALogLine)
{
    // Serves as a ready-made message with a double field, a type the walker does not handle.
    google::protobuf::DoubleValue value;
    value.set_value(1.5);
    const Json::Value walked = Snapshot::getJson(value);
    ASSERT_TRUE(walked.isMember("value"));
    EXPECT_TRUE(walked["value"].isNull());
    // The check stops at the colon after the file name, so edits that move the logging line do not
    // break it.
    EXPECT_NE(log().find("[ERROR][proto-util.cpp:"), std::string::npos) << log();
    // The 1 is protobuf's own field type number for double.
    EXPECT_NE(log().find("} Unsupported field type: 1\n"), std::string::npos) << log();
}

TEST_F(ProtoJson, RequestParsingIgnoresUnknownKeys)
{
    const auto request =
        jsonToProtobuf<snapshot::TransitionSnapshotRequest>(FromString(R"({"snapshot_id": "x", "extra": 1})"));
    EXPECT_EQ(request.snapshot_id(), "x");

    // List names are accepted in camel case as well as in the spelling of the .proto file, and one
    // request may mix the two.
    const auto remap = jsonToProtobuf<snapshot::DeleteSnapshotsRequest>(
        FromString(R"({"snapshotIds": ["a", "b"], "mount_paths": ["/m"]})"));
    EXPECT_EQ(remap.snapshot_ids_size(), 2);
    EXPECT_EQ(remap.mount_paths(0), "/m");
    EXPECT_EQ(log(), "");
}

TEST_F(ProtoJson, PackedRecordNeedsItsTypeUrl)
{
    // The "@type" entry tells the parser which message to build inside the Any. The id is given as
    // a plain number here, although the wire form writes it as a string.
    const Json::Value packed = FromString(
        R"({"snapshot_info": {"@type": "type.googleapis.com/os_linux.SnapshotInfo", "data_uuid": "d", "id": 9}})");
    const auto request = jsonToProtobuf<snapshot::NeedBackupRequest>(packed);
    os_linux::SnapshotInfo record;
    ASSERT_TRUE(request.snapshot_info().UnpackTo(&record));
    EXPECT_EQ(record.data_uuid(), "d");
    EXPECT_EQ(record.id(), 9u);

    // Without "@type" the parser cannot tell what the record is, so the field stays unset and the
    // input is logged as compact JSON.
    const Json::Value untyped = FromString(R"({"snapshot_info": {"data_uuid": "d"}})");
    const auto failed = jsonToProtobuf<snapshot::NeedBackupRequest>(untyped);
    EXPECT_FALSE(failed.has_snapshot_info());
    EXPECT_NE(log().find("} jsonToProtobuf failed, json: {\"snapshot_info\":{\"data_uuid\":\"d\"}}\n"),
              std::string::npos)
        << log();
}

TEST_F(ProtoJson, MistypedRequestIsEmpty)
{
    // One field of the wrong type discards the whole message: data_uuid is well formed, yet it is
    // not kept. Callers get a default request and no error value.
    const auto request =
        jsonToProtobuf<snapshot::RunSnapshotRequest>(FromString(R"({"data_uuid": "kept?", "task": "not an object"})"));
    EXPECT_TRUE(MessageDifferencer::Equals(request, snapshot::RunSnapshotRequest()));
    EXPECT_NE(log().find("jsonToProtobuf failed, json: "), std::string::npos);
}

TEST_F(ProtoJson, ResponseWithPackedRecordRoundTrips)
{
    snapshot::UpdateDeviceSpecIsBootableResponse response;
    response.set_updated(true);
    response.mutable_snapshot_info()->PackFrom(snapshot_test::sampleSnapshotInfo());
    const Json::Value wire = protobufToJson(response, true);
    EXPECT_EQ(wire["snapshot_info"]["@type"].asString(), "type.googleapis.com/os_linux.SnapshotInfo");
    EXPECT_EQ(wire["snapshot_info"]["id"], Json::Value("42"));

    // Moves the packed record from a response into a request of another type, as a client would
    // when sending back what it received. The record has to survive both conversions unchanged.
    Json::Value request;
    request["snapshot_info"] = wire["snapshot_info"];
    const auto parsed = jsonToProtobuf<snapshot::UpdateDeviceSpecIsBootableRequest>(request);
    os_linux::SnapshotInfo record;
    ASSERT_TRUE(parsed.snapshot_info().UnpackTo(&record));
    EXPECT_TRUE(MessageDifferencer::Equals(record, snapshot_test::sampleSnapshotInfo()));
}
