// The restore operations of the Oracle server client against real ora-bridge children: a whole database restore
// from backed-up files, and restored ASM disks renamed, mounted and dismounted.
#include "palisor-database/oracle-server.h"

#include "support/oracle_service_host.h"

#include <palisor/testing/asm_disk_image.h>
#include <palisor/testing/backed_up_oracle.h>
#include <palisor/testing/fake_oracle.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using oracle_service_test::FakeOracleHome;
using oracle_service_test::RestoreHost;
using oracle_service_test::writeOracleInventory;
using palisor::testing::BackedUpOracle;
using palisor::testing::readFile;

constexpr const char* kHostPassword = RestoreHost::kHostPassword;

void expectNoRestoreFileLeft()
{
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        const std::string name = entry.path().filename();
        EXPECT_NE(name.rfind("KRN_", 0), 0u) << name;
        EXPECT_NE(entry.path().extension(), ".log") << name;
    }
}

TEST(OracleServerRestore, RecoverDatabaseOpensTheBackedUpDatabaseWithANewIdentifier)
{
    oracle_service_test::onOracleServiceHost([] {
        RestoreHost host;
        Json::Value in = host.request();
        const Json::Value result = RestoreHost::sysServer().recoverDatabase(in);
        EXPECT_FALSE(result.isMember("errors")) << result.toStyledString();
        EXPECT_EQ(result["schema_version"], "0005");

        const Json::Value state = host.home.state("ORCL");
        EXPECT_EQ(state["status"].asString(), "OPEN");
        EXPECT_NE(state["dbid"].asUInt64(), BackedUpOracle::kDbid);
        const std::string& copies = host.backedUp.backup;
        const std::string& target = host.backedUp.target;
        for (const char* name : {"system01.dbf", "users01.dbf", "control01.ctl"}) {
            EXPECT_EQ(readFile(target + "/" + name), readFile(copies + "/ORCL/" + name)) << name;
        }
        ASSERT_EQ(state["redo_groups"].size(), 2u) << "the temporary third group is gone";
        for (const auto& group : state["redo_groups"]) {
            const std::string name = "redo0" + std::to_string(group["group"].asUInt64()) + ".log";
            EXPECT_EQ(group["members"][0].asString(), target + "/" + name);
        }
        EXPECT_EQ(readFile(host.hostPasswordFile()), palisor::testing::fakePasswordFile(BackedUpOracle::kPassword));
        expectNoRestoreFileLeft();
    });
}

TEST(OracleServerRestore, AFailedRecoveryAnswersAnErrorAndKeepsTheHostsPasswordFile)
{
    oracle_service_test::onOracleServiceHost([] {
        RestoreHost host;
        // nid that answers as if done but keeps the identifier: the restore must not pass for done.
        palisor::testing::FakeInstanceState(host.home.path(), "ORCL").update([](Json::Value& state) {
            state["nid_keeps_dbid"] = true;
        });
        Json::Value in = host.request();
        const Json::Value result = RestoreHost::sysServer().recoverDatabase(in);
        ASSERT_EQ(result["errors"].size(), 1u) << result.toStyledString();
        EXPECT_EQ(result["errors"][0]["error_string"].asString(), "regen dbid failed");
        EXPECT_EQ(result["errors"][0]["id"].asString(), "ORCL");
        EXPECT_EQ(readFile(host.hostPasswordFile()), palisor::testing::fakePasswordFile(kHostPassword));
        expectNoRestoreFileLeft();

        // A SID the host does not list sends nothing.
        in["instance"]["sid"] = "OTHER";
        Json::Value expected;
        expected["schema_version"] = "0005";
        EXPECT_EQ(RestoreHost::sysServer().recoverDatabase(in), expected);
    });
}

TEST(OracleServerRestore, MountAsmRenamesDisksAndGroupsAndUmountRemovesThem)
{
    oracle_service_test::onOracleServiceHost([] {
        palisor::testing::runInPrivateOverlays({"/usr/sbin"}, [] {
            palisor::testing::installFakeOracleasm(PALISOR_FAKE_ORACLE_TOOL);
            const FakeOracleHome grid("grid");
            grid.addInstance("+ASM", [](Json::Value& state) {
                state["parameters"]["instance_type"] = "ASM";
                state["asm_diskgroups"].append(Json::Value(Json::objectValue))["name"] = "OCR";
            });
            fs::create_directories(grid.path() + "/dbs");
            palisor::testing::writeFile(grid.path() + "/dbs/orapw+ASM",
                                        palisor::testing::fakePasswordFile(kHostPassword));
            writeOracleInventory({{"+ASM", grid.path()}}, {grid.path()});
            const palisor::testing::TempDir disks;
            const std::vector<std::pair<std::string, std::string>> images = {
                {disks / "fra1.img", "FRA"}, {disks / "data1.img", "DATA"}, {disks / "data2.img", "DATA"}};
            Json::Value in;
            for (const auto& [path, group] : images) {
                palisor::testing::writeAsmDiskImage(path, group + "_0000", group);
                in["volumes"].append(path);
            }
            palisor::testing::writeFile(disks / "plain.img", std::string(4096, 'x'));
            in["volumes"].append(disks / "plain.img");

            const Json::Value result = RestoreHost::sysServer().mountASM(in);
            EXPECT_FALSE(result.isMember("errors")) << result.toStyledString();
            const Json::Value& groups = result["data"]["dg_map"];
            ASSERT_EQ(groups.size(), 2u) << result.toStyledString();
            std::vector<std::string> diskNames;
            for (const auto& [path, group] : images) {
                const std::string image = readFile(path);
                EXPECT_EQ(palisor::testing::asmHeaderFold(image), 0u) << path;
                EXPECT_EQ(palisor::testing::asmGroupName(image), groups[group].asString()) << path;
                EXPECT_EQ(palisor::testing::asmGroupName(image).rfind("KRNDG", 0), 0u);
                EXPECT_EQ(palisor::testing::asmDiskName(image).rfind("KRNDISK", 0), 0u);
                diskNames.push_back(palisor::testing::asmDiskName(image));
            }
            EXPECT_NE(diskNames[1], diskNames[2]);
            EXPECT_EQ(readFile(disks / "plain.img"), std::string(4096, 'x'));
            // One rename per group, in order of the old names, then both groups mounted.
            const std::string log = readFile("/tmp/db-proxy_log.txt");
            const std::string renameData = "renamedg phase=two -dgname DATA ";
            const size_t data = log.find(renameData);
            const size_t fra = log.find("renamedg phase=two -dgname FRA ");
            ASSERT_NE(data, std::string::npos) << log;
            ASSERT_NE(fra, std::string::npos) << log;
            EXPECT_LT(data, fra);
            EXPECT_EQ(log.find(renameData, data + renameData.size()), std::string::npos)
                << "one rename for both DATA disks";
            Json::Value state = grid.state("+ASM");
            EXPECT_EQ(state["asm_diskgroups"].size(), 3u) << state["asm_diskgroups"].toStyledString();

            Json::Value umount = result["data"];
            umount["dg_map"]["ARCH"] = "KRNDGNOTMOUNTED";
            const Json::Value removed = RestoreHost::sysServer().umountASM(umount);
            EXPECT_FALSE(removed.isMember("errors")) << removed.toStyledString();
            state = grid.state("+ASM");
            ASSERT_EQ(state["asm_diskgroups"].size(), 1u);
            EXPECT_EQ(state["asm_diskgroups"][0]["name"].asString(), "OCR");
            std::vector<std::string> calls;
            for (const auto& call : state["srvctl_calls"]) {
                calls.push_back(call.asString());
            }
            ASSERT_EQ(calls.size(), 3u);
            EXPECT_NE(std::find(calls.begin(), calls.end(), "remove diskgroup -diskgroup KRNDGNOTMOUNTED -force"),
                      calls.end());
            for (const auto& entry : fs::directory_iterator("/tmp")) {
                EXPECT_NE(entry.path().filename().string().rfind("KRN_CONFIG_", 0), 0u) << entry.path();
            }
        });
    });
}

TEST(OracleServerRestore, MountAsmWithoutAnAsmInstanceTouchesNothing)
{
    oracle_service_test::onOracleServiceHost([] {
        const FakeOracleHome home("db19");
        home.addInstance("ORCL");
        writeOracleInventory({{"ORCL", home.path()}});
        const palisor::testing::TempDir disks;
        palisor::testing::writeAsmDiskImage(disks / "data1.img", "DATA_0000", "DATA");
        const std::string before = readFile(disks / "data1.img");
        Json::Value in;
        in["volumes"].append(disks / "data1.img");
        const Json::Value result = RestoreHost::sysServer().mountASM(in);
        EXPECT_FALSE(result.isMember("errors")) << result.toStyledString();
        EXPECT_TRUE(result["data"]["dg_map"].empty()) << result.toStyledString();
        EXPECT_EQ(readFile(disks / "data1.img"), before);
    });
}

} // namespace
