#include <db.pb.h>
#include <sqlsvr.pb.h>

#include <google/protobuf/descriptor.pb.h>

#include <agent-backup-utils/utils/protobuf-json.h>

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::string hexOf(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xf];
    }
    return hex;
}

Json::Value parsed(const std::string& text)
{
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}

db::DBMeta sampleMeta()
{
    db::DBMeta meta;
    db::InstanceMeta* instance = meta.add_instance_metas();
    instance->set_db_name("orcl1");
    instance->set_version("Oracle Database 19c");
    instance->set_unsupported_reason(db::ExcludeReason::RAC | db::ExcludeReason::DATA_GUARD);
    meta.set_backup_time(1700000000);
    return meta;
}

sqlsvr::DBInfo sampleSqlServerInfo()
{
    sqlsvr::DBInfo info;
    sqlsvr::Instance* instance = info.add_instances();
    instance->set_version("15.0");
    instance->set_instance_name("MSSQLSERVER");
    sqlsvr::DBMetaData* database = instance->add_db_list();
    database->set_db_name("sales");
    database->set_read_only("false");
    database->set_recovery_mode("FULL");
    database->add_db_paths("/d/sales.mdf");
    database->add_log_paths("/d/sales.ldf");
    database->set_replica_role(sqlsvr::SECONDARY);
    database->set_in_basic_ag(true);
    sqlsvr::WriterMetaData* writer = info.add_backup_metadatas();
    writer->set_db_name("sales");
    writer->set_instance_name("MSSQLSERVER");
    writer->set_metadata("<m/>");
    return info;
}

// The snapshot records store these messages; their field numbers and types must not move.
TEST(DatabaseMessages, KeepTheirGoldenBytes)
{
    const struct {
        const char* name;
        std::string bytes;
        const char* golden;
    } cases[] = {
        {"meta", sampleMeta().SerializeAsString(),
         "0a1e0a056f72636c3112134f7261636c652044617461626173652031396318051880e2cfaa06"},
        {"mssql", sampleSqlServerInfo().SerializeAsString(),
         "0a490a0431352e30120b4d5353514c5345525645521a340a0573616c6573120566616c73651a0446554c4c320c2f642f73616c65732e"
         "6d64663a0c2f642f73616c65732e6c646640034801121a0a0573616c6573120b4d5353514c5345525645521a043c6d2f3e"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(hexOf(row.bytes), row.golden) << row.name;
    }
}

TEST(DatabaseMessages, JsonWritesSixtyFourBitFieldsAsDigitTextsAndReadsNumbersToo)
{
    const Json::Value json = agentbackuputils::JsonUtils::protobufToJson(sampleMeta(), false);
    EXPECT_EQ(json["instance_metas"][0]["unsupported_reason"], Json::Value("5"));
    EXPECT_EQ(json["backup_time"], Json::Value("1700000000"));
    EXPECT_EQ(json["instance_metas"][0]["db_name"], Json::Value("orcl1"));

    const db::DBMeta fromNumbers = agentbackuputils::JsonUtils::jsonToProtobuf<db::DBMeta>(
        parsed(R"({"instance_metas": [{"unsupported_reason": 3}], "backup_time": 12})"));
    ASSERT_EQ(fromNumbers.instance_metas_size(), 1);
    EXPECT_EQ(fromNumbers.instance_metas(0).unsupported_reason(), 3u);
    EXPECT_EQ(fromNumbers.backup_time(), 12);
}

TEST(DatabaseMessages, UnknownJsonKeysAreDropped)
{
    const db::DBMeta meta = agentbackuputils::JsonUtils::jsonToProtobuf<db::DBMeta>(
        parsed(R"({"instance_metas": [{"db_name": "A", "colour": "red"}], "backup_time": "7", "extra": {"x": 1}})"));
    ASSERT_EQ(meta.instance_metas_size(), 1);
    EXPECT_EQ(meta.instance_metas(0).db_name(), "A");
    EXPECT_EQ(meta.backup_time(), 7);
    const Json::Value back = agentbackuputils::JsonUtils::protobufToJson(meta, false);
    EXPECT_FALSE(back.isMember("extra"));
    EXPECT_FALSE(back["instance_metas"][0].isMember("colour"));
}

TEST(DatabaseMessages, SqlServerInfoRoundTripsThroughJsonWithRoleNames)
{
    const Json::Value json = agentbackuputils::JsonUtils::protobufToJson(sampleSqlServerInfo(), false);
    EXPECT_EQ(json["instances"][0]["db_list"][0]["replica_role"], Json::Value("SECONDARY"));
    EXPECT_EQ(json["backup_metadatas"][0]["instance_name"], Json::Value("MSSQLSERVER"));
    const sqlsvr::DBInfo back = agentbackuputils::JsonUtils::jsonToProtobuf<sqlsvr::DBInfo>(json);
    EXPECT_EQ(back.SerializeAsString(), sampleSqlServerInfo().SerializeAsString());
    EXPECT_TRUE(sqlsvr::DBMetaData::descriptor()->FindFieldByName("db_path")->options().deprecated());
    EXPECT_TRUE(sqlsvr::DBMetaData::descriptor()->FindFieldByName("log_path")->options().deprecated());
}

} // namespace
