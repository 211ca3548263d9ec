#include "oracle-recover/path-manager.h"

#include <palisor/testing/environment.h>
#include <palisor/testing/expect_error.h>
#include <palisor/testing/temp_dir.h>

#include <agent-backup-utils/utils/exception.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using agentbackuputils::exception::InternalError;
using agentbackuputils::exception::InvalidArgument;
using oraclerecover::OracleMap;
using oraclerecover::OraclePathManager;
using Manager = OraclePathManager;
using Texts = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

// Host paths of the cases are written under "@", the test's own directory.
class PathManagerTest : public ::testing::Test {
protected:
    std::string at(const std::string& text) const
    {
        return text.rfind('@', 0) == 0 ? root.path() + text.substr(1) : text;
    }

    google::protobuf::Map<std::string, std::string> protoMap(const TextMap& map) const
    {
        google::protobuf::Map<std::string, std::string> proto;
        for (const auto& [key, value] : map) {
            proto[at(key)] = at(value);
        }
        return proto;
    }

    oracle::Instance instanceWithDataFiles(const Texts& paths) const
    {
        oracle::Instance instance;
        for (const auto& path : paths) {
            instance.add_data_file()->set_path(at(path));
        }
        return instance;
    }

    palisor::testing::TempDir root;
    const google::protobuf::Map<std::string, std::string> none;
};

TEST_F(PathManagerTest, BackupFormReplacesTheLongestCoveringMountKey)
{
    fs::create_directories(at("@/u01/oradata"));
    struct Case {
        TextMap mountMap;
        std::string recorded;
        std::string backup;
    };
    const std::vector<Case> cases = {
        {{{"@/u01/oradata", "@/mnt/bk1"}}, "@/u01/oradata/ORCL/system01.dbf", "@/mnt/bk1/ORCL/system01.dbf"},
        {{{"@/u01/oradata", "+DATA_BK"}}, "@/u01/oradata/ORCL/system01.dbf", "+DATA_BK/ORCL/system01.dbf"},
        {{{"@/u01", "@/mnt/short"}, {"@/u01/oradata", "@/mnt/long"}}, "@/u01/oradata/x.dbf", "@/mnt/long/x.dbf"},
        {{{"+DATA", "+DATA_BK"}}, "+DATA/ORCL/DATAFILE/system.256.1111", "+DATA_BK/ORCL/DATAFILE/system.256.1111"},
        {{{"+DATA", "@/mnt/asm"}}, "+DATA/ORCL/DATAFILE/system.256.1111", "@/mnt/asm/ORCL/DATAFILE/system.256.1111"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded + " -> " + c.backup);
        const auto mountMap = protoMap(c.mountMap);
        Manager manager(instanceWithDataFiles({c.recorded}), mountMap, none);
        EXPECT_EQ(manager[Manager::DATA_FILE].Vector(Manager::BACKUP), Texts{at(c.backup)});
        EXPECT_EQ(manager[Manager::DATA_FILE].String(Manager::BACKUP), at(c.backup));
    }
}

TEST_F(PathManagerTest, BackupFormRefusesAPathNoKeyCovers)
{
    fs::create_directories(at("@/u01/oradata"));
    const auto mountMap = protoMap({{"@/u01/oradata", "@/mnt/bk1"}});
    for (const std::string recorded : {"@/u01/oradata", "@/u02/x.dbf", "+DATA/ORCL/x.dbf"}) {
        SCOPED_TRACE(recorded);
        Manager manager(instanceWithDataFiles({"@/u01/oradata/ok.dbf", recorded}), mountMap, none);
        EXPECT_EQ(
            palisor::testing::messageOf<InvalidArgument>([&] { manager[Manager::DATA_FILE].Vector(Manager::BACKUP); }),
            "this path can not get backup path, [" + at(recorded) + "]");
        // The failed query kept the selection and changed no stored path.
        EXPECT_EQ(manager.Vector(Manager::ORIGIN), (Texts{at("@/u01/oradata/ok.dbf"), at(recorded)}));
    }
}

TEST_F(PathManagerTest, BackupFormFailsWhenNeitherSideOfTheComparisonExists)
{
    const auto mountMap = protoMap({{"@/gone/oradata", "@/mnt/bk1"}});
    Manager manager(instanceWithDataFiles({"@/gone/oradata/x.dbf"}), mountMap, none);
    EXPECT_THROW(manager[Manager::DATA_FILE].Vector(Manager::BACKUP), fs::filesystem_error);
}

TEST_F(PathManagerTest, RenameFormTakesThePathMapThenKeepsOnlyTheDiskGroup)
{
    struct Case {
        TextMap pathMap;
        std::string recorded;
        std::string target;
    };
    const std::vector<Case> cases = {
        {{{"/u01/a.dbf", "/u09/a.dbf"}}, "/u01/a.dbf", "/u09/a.dbf"},
        {{{"/u01/a.dbf", "+DATA/ORCL/a.dbf"}}, "/u01/a.dbf", "+DATA"},
        {{}, "/u01/a.dbf", "/u01/a.dbf"},
        {{{"/u01/a.dbf/", "/u09/a.dbf"}}, "/u01/a.dbf", "/u01/a.dbf"},
        {{}, "+DATA/ORCL/DATAFILE/users.259.1", "+DATA"},
        {{{"+DATA/ORCL/DATAFILE/users.259.1", "/u09/users.dbf"}}, "+DATA/ORCL/DATAFILE/users.259.1", "/u09/users.dbf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded + " -> " + c.target);
        const auto pathMap = protoMap(c.pathMap);
        Manager manager(instanceWithDataFiles({c.recorded}), none, pathMap);
        EXPECT_EQ(manager[Manager::DATA_FILE].String(Manager::RENAME), c.target);
    }
}

TEST_F(PathManagerTest, QueriesWorkOnTheSelectedTypeAndClearTheSelection)
{
    palisor::testing::ScopedEnv home("ORACLE_HOME", "/opt/oracle/19c");
    palisor::testing::ScopedEnv sid("ORACLE_SID", "ORCL");
    oracle::Instance instance = instanceWithDataFiles({"/u01/system01.dbf", "/u01/users01.dbf"});
    instance.add_control_file()->set_path("/u01/control01.ctl");
    instance.add_redo_log()->set_path("/u01/redo01.log");
    instance.add_redo_log()->set_path("/u01/redo02.log");
    const auto pathMap = protoMap({{"/u01/users01.dbf", "+DATA/ORCL/users01.dbf"}});
    Manager manager(instance, none, pathMap);

    EXPECT_EQ(manager[Manager::DATA_FILE].PairVec(Manager::ORIGIN, Manager::RENAME),
              (Manager::PathPairs{{"/u01/system01.dbf", "/u01/system01.dbf"}, {"/u01/users01.dbf", "+DATA"}}));
    EXPECT_EQ(manager[Manager::DATA_FILE].Vector(Manager::ORIGIN), (Texts{"/u01/system01.dbf", "/u01/users01.dbf"}));
    EXPECT_EQ(manager[Manager::CONTROL_FILE].String(Manager::ORIGIN), "/u01/control01.ctl");
    EXPECT_EQ(manager[Manager::REDO_LOG].Vector(Manager::RENAME), (Texts{"/u01/redo01.log", "/u01/redo02.log"}));
    EXPECT_EQ(manager[Manager::PWD_FILE].String(Manager::ORIGIN), "/opt/oracle/19c/dbs/orapwORCL");
    // A successful query leaves no type selected.
    EXPECT_EQ(manager.Vector(Manager::ORIGIN), Texts{});

    EXPECT_EQ(manager[Manager::TEMP_FILE].Vector(Manager::RENAME), Texts{});
    EXPECT_EQ(palisor::testing::messageOf<InternalError>([&] { manager[Manager::TEMP_FILE].String(Manager::ORIGIN); }),
              "_build_path size == 0");
    EXPECT_EQ(palisor::testing::messageOf<InternalError>(
                  [&] { manager[Manager::DATA_FILE].Vector(static_cast<Manager::OP>(3)); }),
              "Unknown Operation type");

    manager.Add(Manager::DB_RECOVER_DST, "/u01/fra").Add(Manager::DB_RECOVER_DST, "+FRA");
    EXPECT_EQ(manager[Manager::DB_RECOVER_DST].Vector(Manager::RENAME), (Texts{"/u01/fra", "+FRA"}));
}

TEST_F(PathManagerTest, MapKeysAreCanonicalBackupPaths)
{
    fs::create_directories(at("@/u01/oradata"));
    fs::create_directories(at("@/mnt/real"));
    fs::create_directory_symlink(at("@/mnt/real"), at("@/mnt/link"));
    const auto mountMap = protoMap({{"@/u01/oradata", "@/mnt/link"}, {"+DATA", "+DATA_BK"}});
    oracle::Instance instance;
    instance.add_redo_log()->set_path(at("@/u01/oradata/redo01.log"));
    instance.add_redo_log()->set_path("+DATA/ORCL/ONLINELOG/group_2.262.1");
    Manager manager(instance, mountMap, none);

    const OracleMap map = manager[Manager::REDO_LOG].Map(Manager::BACKUP, Manager::ORIGIN);
    EXPECT_EQ(map[at("@/mnt/real/redo01.log")], at("@/u01/oradata/redo01.log"));
    EXPECT_EQ(map[at("@/mnt/link/redo01.log")], "");
    // Between disk groups a file answers with the group alone.
    EXPECT_EQ(map["+DATA_BK/ORCL/ONLINELOG/group_2.262.1"], "+DATA");
    EXPECT_EQ(TextMap(map.begin(), map.end()),
              (TextMap{{at("@/mnt/real/redo01.log"), at("@/u01/oradata/redo01.log")},
                       {"+DATA_BK", "+DATA"},
                       {"+DATA_BK/ORCL/ONLINELOG/group_2.262.1", "+DATA/ORCL/ONLINELOG/group_2.262.1"}}));
}

TEST(OracleMapTest, AnASMFileAnswersForItsDiskGroup)
{
    struct Lookup {
        std::string key;
        std::string answer;
    };
    struct Case {
        TextMap map;
        std::vector<Lookup> lookups;
    };
    const std::vector<Case> cases = {
        {{{"+DATA_BK/ORCL/ONLINELOG/group_1.261.1", "+DATA"}},
         {{"+DATA_BK/ORCL/ONLINELOG/group_1.300.9", "+DATA"},
          {"+DATA_BK/ORCL/ONLINELOG/group_1.261.1", "+DATA"},
          {"+DATA_BK", "+DATA"},
          {"+OTHER/x", ""},
          {"/u01/redo01.log", ""}}},
        {{{"/mnt/bk1/redo01.log", "/u01/redo01.log"}},
         {{"/mnt/bk1/redo01.log", "/u01/redo01.log"}, {"/mnt/bk1/redo02.log", ""}, {"+DATA", ""}}},
        // A host file in a disk group's map: only its own key answers, never the group's other files.
        {{{"+DATA_BK/ORCL/a", "/u01/a"}}, {{"+DATA_BK/ORCL/a", "/u01/a"}, {"+DATA_BK/ORCL/b", ""}}},
        // Two files of one disk group to two groups: the last key decides for the group.
        {{{"+DATA_BK/ORCL/a", "+ONE/x"}, {"+DATA_BK/ORCL/b", "+TWO/y"}}, {{"+DATA_BK/ORCL/z", "+TWO"}}},
    };
    for (const auto& c : cases) {
        const OracleMap map(c.map);
        for (const auto& lookup : c.lookups) {
            SCOPED_TRACE(lookup.key);
            EXPECT_EQ(map[lookup.key], lookup.answer);
        }
    }
    const OracleMap map({{"+B/x", "+C/y"}, {"/u01/a", "/u02/a"}});
    EXPECT_EQ(TextMap(map.begin(), map.end()), (TextMap{{"+B", "+C"}, {"+B/x", "+C/y"}, {"/u01/a", "/u02/a"}}));
}

TEST(OraclePathManagerTest, IsOmfFollowsTheFirstCreateDestination)
{
    const oracle::Instance instance;
    const google::protobuf::Map<std::string, std::string> none;
    struct Case {
        Texts added;
        bool omf;
    };
    const std::vector<Case> cases = {
        {{}, false}, {{""}, false}, {{"", "+DATA"}, false}, {{"+DATA"}, true}, {{"/u01/oradata"}, true}};
    for (const auto& c : cases) {
        Manager manager(instance, none, none);
        for (const auto& path : c.added) {
            manager.Add(Manager::DB_CREATE_DST, path);
        }
        EXPECT_EQ(manager.IsOmf(), c.omf) << ::testing::PrintToString(c.added);
    }
}

TEST(CheckAndCreateDirTest, CreatesTheMissingParentsOfAHostFile)
{
    const palisor::testing::TempDir root;
    oraclerecover::checkAndCreateDir("+DATA");
    oraclerecover::checkAndCreateDir("+DATA/ORCL/DATAFILE/x.dbf");
    EXPECT_FALSE(fs::exists("+DATA"));

    oraclerecover::checkAndCreateDir(root / "u05/new/dir/temp01.dbf");
    EXPECT_TRUE(fs::is_directory(root / "u05/new/dir"));
    EXPECT_FALSE(fs::exists(root / "u05/new/dir/temp01.dbf"));
    oraclerecover::checkAndCreateDir(root / "u05/new/dir/temp02.dbf");

    std::ofstream(root / "plain") << "file";
    EXPECT_THROW(oraclerecover::checkAndCreateDir(root / "plain/sub/x.dbf"), fs::filesystem_error);
}

} // namespace
