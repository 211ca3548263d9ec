// The Oracle server client against real ora-bridge children and fake instances, with /etc/oratab, /etc/oraInst.loc
// and an inventory in the test's private namespace.
#include "palisor-database/oracle-server.h"

#include "support/oracle_service_host.h"

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>
#include <kst-utils/json-utils.h>

#include <palisor/testing/captured_log.h>
#include <palisor/testing/environment.h>
#include <palisor/testing/file_io.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using oracle_service_test::FakeOracleHome;
using oracle_service_test::writeOracleInventory;
using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;

constexpr const char* kPassword = "S3cret-Word";

ZELMKSTB::OracleServer server()
{
    return ZELMKSTB::OracleServer("system", kPassword, "/tmp", "ACCOUNT_AUTH");
}

void withSecretPassword(Json::Value& state)
{
    state["accounts"]["system"] = kPassword;
}

void clustered(Json::Value& state)
{
    withSecretPassword(state);
    state["parameters"]["cluster_database"] = "TRUE";
}

void asmInstance(Json::Value& state)
{
    withSecretPassword(state);
    state["asm_diskgroups"].append(Json::Value(Json::objectValue))["name"] = "DATA";
    Json::Value disk;
    disk["path"] = "/dev/sdb";
    disk["mode_status"] = "ONLINE";
    disk["group"] = "DATA";
    state["asm_disks"].append(disk);
}

std::vector<std::string> errorIds(const Json::Value& result)
{
    std::vector<std::string> ids;
    for (const auto& error : result["errors"]) {
        ids.push_back(error["id"].asString());
    }
    return ids;
}

// `info` as the client writes an oracle.DBInfo: every field at its value or default.
Json::Value asDBInfo(const Json::Value& info)
{
    return KSTUtils::JsonUtils::protobufToJson(KSTUtils::JsonUtils::jsonToProtobuf<oracle::DBInfo>(info));
}

bool inBackupMode(const FakeOracleHome& home, const std::string& sid)
{
    const Json::Value state = home.state(sid);
    for (const auto& file : state["data_files"]) {
        if (file["backup"].asString() != "ACTIVE") {
            return false;
        }
    }
    return true;
}

TEST(OracleServerClient, WithoutOratabOnlyTheSchemaVersion)
{
    oracle_service_test::onOracleServiceHost([] {
        fs::remove("/etc/oratab");
        Json::Value expected;
        expected["schema_version"] = "0005";
        EXPECT_EQ(server().getDBInfo(), expected);
    });
}

TEST(OracleServerClient, OratabHasEntriesOnlyWhenALineNamesAnInstance)
{
    oracle_service_test::onOracleServiceHost([] {
        fs::remove("/etc/oratab");
        EXPECT_FALSE(ZELMKSTB::hasOracleTabEntries());
        palisor::testing::writeFile("/etc/oratab", "# ORCL:/u01/app/oracle:N\n\nnot an entry\nORCL:/u01:maybe\n");
        EXPECT_FALSE(ZELMKSTB::hasOracleTabEntries());
        palisor::testing::writeFile("/etc/oratab", "# listed\nORCL:/u01/app/oracle/product/19c:N\n");
        EXPECT_TRUE(ZELMKSTB::hasOracleTabEntries());
        fs::remove("/etc/oratab");
        fs::create_directory("/etc/oratab");
        EXPECT_FALSE(ZELMKSTB::hasOracleTabEntries()) << "a file that cannot be read lists nothing";
    });
}

TEST(OracleServerClient, DatabaseInfoListsSupportedInstancesMetaListsAllAndAsmHomesApart)
{
    oracle_service_test::onOracleServiceHost([] {
        CapturedLog log;
        const palisor::testing::ScopedEnv source("KRN_SOURCE_TYPE", std::nullopt);
        const FakeOracleHome db("db19");
        db.addInstance("ORCL", withSecretPassword);
        db.addInstance("RAC1", clustered);
        const FakeOracleHome grid("grid", "19.0.0.0.0");
        grid.addInstance("+ASM", asmInstance);
        writeOracleInventory({{"ORCL", db.path()}, {"RAC1", db.path()}, {"+ASM", grid.path()}}, {grid.path()});

        const Json::Value result = server().getDBInfo();
        EXPECT_FALSE(result.isMember("errors")) << result.toStyledString();
        EXPECT_EQ(result["schema_version"], "0005");
        const Json::Value& dbs = result["data"]["dbs"];
        ASSERT_EQ(dbs.size(), 1u) << result.toStyledString();
        EXPECT_EQ(dbs[0]["oracle_home"], db.path());
        EXPECT_EQ(dbs[0]["db_name"], "OraDB_home1");
        ASSERT_EQ(dbs[0]["instances"].size(), 1u);
        EXPECT_EQ(dbs[0]["instances"][0]["sid"], "ORCL");
        EXPECT_EQ(dbs[0]["version"], dbs[0]["instances"][0]["name"]["banner"]);

        const Json::Value& metas = result["meta"]["instance_metas"];
        ASSERT_EQ(metas.size(), 2u) << "the ASM instance has no summary";
        EXPECT_EQ(metas[0]["db_name"], "ORCL");
        EXPECT_EQ(metas[0]["unsupported_reason"], "0");
        EXPECT_EQ(metas[1]["db_name"], "RAC1");
        EXPECT_EQ(metas[1]["unsupported_reason"], "1");

        const Json::Value& asms = result["data"]["asms"];
        ASSERT_EQ(asms.size(), 1u);
        EXPECT_EQ(asms[0]["home"], grid.path());
        EXPECT_EQ(asms[0]["version"], "19.0.0.0.0");
        ASSERT_EQ(asms[0]["instances"].size(), 1u);
        EXPECT_EQ(asms[0]["instances"][0]["sid"], "+ASM");
        EXPECT_EQ(asms[0]["instances"][0]["disk_groups"][0]["name"], "DATA");

        EXPECT_TRUE(log.contains("[Oracle_Server] operation : getDBInfo"));
        EXPECT_FALSE(log.contains(kPassword));
        EXPECT_TRUE(oracle_service_test::runningProxies().empty());
    });
}

TEST(OracleServerClient, WithoutOraInstLocEveryEntryFailsItsInventoryStep)
{
    oracle_service_test::onOracleServiceHost([] {
        const FakeOracleHome db("db19");
        db.addInstance("ORCL", withSecretPassword);
        db.addInstance("ORCL2", withSecretPassword);
        writeOracleInventory({{"ORCL", db.path()}, {"ORCL2", db.path()}});
        fs::remove("/etc/oraInst.loc");

        const Json::Value result = server().getDBInfo();
        EXPECT_EQ(errorIds(result), (std::vector<std::string>{"ORCL", "ORCL2"}));
        EXPECT_EQ(result["data"], asDBInfo(Json::Value(Json::objectValue)));
        EXPECT_EQ(result["meta"], KSTUtils::JsonUtils::protobufToJson(db::DBMeta()));
    });
}

TEST(OracleServerClient, AnInputThatIsNoObjectGivesAnEmptyAnswerAndEndBackupEchoesItsInput)
{
    oracle_service_test::onOracleServiceHost([] {
        Json::Value array(Json::arrayValue);
        array.append("not a database list");
        const Json::Value began = server().beginBackup(array);
        EXPECT_EQ(began["data"], asDBInfo(Json::Value(Json::objectValue)));
        EXPECT_FALSE(began.isMember("errors"));

        // Every instance fails: the home has no proxy to start.
        const FakeOracleHome broken("broken");
        fs::remove(broken.path() + "/bin/sqlplus");
        Json::Value info;
        info["dbs"][0]["oracle_home"] = broken.path();
        info["dbs"][0]["instances"][0]["sid"] = "ORCL";
        info["dbs"][0]["instances"][1]["sid"] = "ORCL2";
        info["dbs"][0]["colour"] = "kept";
        const Json::Value ended = server().endBackup(info);
        EXPECT_EQ(ended["data"], info);
        EXPECT_EQ(errorIds(ended), (std::vector<std::string>{"ORCL", "ORCL2"}));
    });
}

TEST(OracleServerClient, AHomeWhoseProxyCannotStartDoesNotHideTheOtherHomes)
{
    oracle_service_test::onOracleServiceHost([] {
        CapturedLog log;
        const FakeOracleHome good("good");
        good.addInstance("ORCL", withSecretPassword);
        const FakeOracleHome broken("broken");
        fs::remove(broken.path() + "/bin/sqlplus");
        writeOracleInventory({{"ORCL", good.path()}, {"OTHER", broken.path()}});

        const Json::Value found = server().getDBInfo();
        EXPECT_EQ(errorIds(found), (std::vector<std::string>{"OTHER"}));
        EXPECT_EQ(found["errors"][0]["error_string"], "binary not exist [" + broken.path() + "/bin/sqlplus]");
        ASSERT_EQ(found["data"]["dbs"].size(), 1u);

        Json::Value info = found["data"];
        info["dbs"][1]["oracle_home"] = broken.path();
        info["dbs"][1]["instances"][0]["sid"] = "OTHER";
        const Json::Value began = server().beginBackup(info);
        EXPECT_EQ(errorIds(began), (std::vector<std::string>{"OTHER"}));
        EXPECT_TRUE(inBackupMode(good, "ORCL"));
        EXPECT_EQ(began["data"]["dbs"][1], asDBInfo(info)["dbs"][1]) << "a failed instance is left as it came";

        Json::Value inBackup = began["data"];
        const Json::Value ended = server().endBackup(inBackup);
        EXPECT_EQ(errorIds(ended), (std::vector<std::string>{"OTHER"}));
        EXPECT_FALSE(inBackupMode(good, "ORCL"));

        // The proxy's answer lists the archived logs of the backup; "files" names them by database and SID.
        Json::Value logs = began["data"];
        const Json::Value listed = server().backupLog(logs);
        EXPECT_EQ(errorIds(listed), (std::vector<std::string>{"OTHER"}));
        const Json::Value& instance = listed["data"]["dbs"][0]["instances"][0];
        EXPECT_EQ(instance["sid"], "ORCL");
        Json::Value names(Json::arrayValue);
        for (const auto& archive : instance["backup_info"]["archive_infos"]) {
            names.append(archive["name"]);
        }
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(listed["files"].getMemberNames(), std::vector<std::string>{"OraDB_home1"});
        EXPECT_EQ(listed["files"]["OraDB_home1"]["ORCL"], names);
        EXPECT_FALSE(log.contains(kPassword));
    });
}

TEST(OracleServerClient, AnUnknownAuthenticationTypeIsRefused)
{
    EXPECT_THROW(ZELMKSTB::OracleServer("system", kPassword, "/tmp", "TOKEN_AUTH"),
                 agentbackuputils::exception::InvalidArgument);
}

} // namespace
