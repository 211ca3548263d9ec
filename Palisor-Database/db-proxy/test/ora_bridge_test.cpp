// ora-bridge as a child of the test, which plays the service: it listens on the proxy socket inside a private mount
// namespace (tmpfs over /tmp, overlay over /etc with an oracle user) and the proxy works on the fake instance through
// the fake client module installed in the fake home.
#include "service.h"
#include "soci-oracle.h"
#include "support/bridge_host.h"
#include <db-proxy/oracle-command.h>

#include <kst-utils/platform/linux/domain-ipc.h>

#include <palisor/testing/command.h>
#include <palisor/testing/environment.h>
#include <palisor/testing/fake_oracle.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <json/writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Returns the whole line with its key, or an empty string when no line has that key; endsWithin
// takes the empty result as a process that is gone. The colon in the comparison keeps a key from
// matching a longer one that starts the same way.
std::string statusLine(pid_t pid, const std::string& key)
{
    for (const auto& line : palisor::testing::readLines("/proc/" + std::to_string(pid) + "/status")) {
        if (line.rfind(key + ":", 0) == 0) {
            return line;
        }
    }
    return "";
}

// The Groups line /proc shows for a process in `groups`: sorted, each followed by a blank.
std::string groupsLine(std::vector<gid_t> groups)
{
    std::sort(groups.begin(), groups.end());
    // unique drops neighbours only, hence the sort before it. The groups 10, 0, 10 give "Groups:",
    // a tab and then "0 10 " with its closing blank.
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::string line = "Groups:\t";
    for (const gid_t group : groups) {
        line += std::to_string(group) + " ";
    }
    return line;
}

// Root's groups by the account database of the namespace.
std::vector<gid_t> rootGroups()
{
    // getgrouplist takes the number of slots in `count` and leaves the number of groups there; it
    // returns -1 when 256 slots are too few, which the expectation reports.
    std::vector<gid_t> groups(256);
    int count = static_cast<int>(groups.size());
    EXPECT_GE(::getgrouplist("root", 0, groups.data(), &count), 0);
    // Cuts the vector to the groups found, so that the unused zeros do not pass for group ids. The
    // max keeps a negative count from turning into a huge size.
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    return groups;
}

ipc::AuthInfo accountAuth()
{
    ipc::AuthInfo account;
    account.set_type(ipc::ACCOUNT_AUTH);
    account.set_user("system");
    account.set_password("S3cret-Word");
    return account;
}

TEST(OraBridgeTest, InitAsOracleTakesItsIdentity)
{
    withInitialisedBridge([](OracleHost&, Bridge& bridge) {
        // The four fields are the real, effective, saved and file-system ids. With 54321 in all of
        // them the proxy has no root id left to switch back to.
        EXPECT_EQ(statusLine(bridge.pid(), "Uid"), "Uid:\t54321\t54321\t54321\t54321");
        EXPECT_EQ(statusLine(bridge.pid(), "Gid"), "Gid:\t54321\t54321\t54321\t54321");
        EXPECT_EQ(statusLine(bridge.pid(), "Groups"), groupsLine({kOinstallGid, kDbaGid}));
    });
}

TEST(OraBridgeTest, InitWithAnAccountTakesRootsGroupsUnlessTheSourceIsAVm)
{
    onOracleHost([](OracleHost& host) {
        // A group of root's that the test process lacks, so that taking root's groups shows.
        std::ofstream("/etc/group", std::ios::app) << "rootextra:x:54330:root\n";
        // Read after the line was added to /etc/group, so the expected groups include 54330. The
        // file is the namespace's own, so the machine's accounts stay as they are.
        const std::string rootLine = groupsLine(rootGroups());
        // The blanks on both sides match a whole id and not a part of a longer one. One stands in
        // front because root's group 0 sorts before it.
        ASSERT_NE(rootLine.find(" 54330 "), std::string::npos) << rootLine;
        const struct {
            std::optional<std::string> source;
            bool takesRootGroups;
        } cases[] = {{std::nullopt, true}, {"PS", true}, {"VM", false}};
        for (const auto& testCase : cases) {
            SCOPED_TRACE(testCase.source.value_or("(unset)"));
            // Set before the proxy is started, as a child takes over the environment of that
            // moment; nullopt stands for a variable that is not set. The scope ends with the
            // round, so one source type does not reach the next.
            const palisor::testing::ScopedEnv source("KRN_SOURCE_TYPE", testCase.source);
            Bridge bridge(host);
            const std::string before = statusLine(bridge.pid(), "Groups");
            // A precondition: had the proxy started with root's groups already, taking them and
            // keeping its own would look the same.
            ASSERT_NE(before, rootLine);
            ipc::Request first = init(host);
            *first.mutable_auth_info() = accountAuth();
            const ipc::Response response = bridge.ask(first);
            ASSERT_EQ(response.type(), ipc::OK) << response.error_string();
            EXPECT_EQ(statusLine(bridge.pid(), "Groups"), testCase.takesRootGroups ? rootLine : before);
            // An account logon changes the groups at most; the user id stays root's, unlike the
            // logon as the oracle user above.
            EXPECT_EQ(statusLine(bridge.pid(), "Uid"), "Uid:\t0\t0\t0\t0");
        }
    });
}

TEST(OraBridgeTest, PayloadsThatAreNoRequestAndTypesWithoutHandler)
{
    onOracleHost([](OracleHost& host) {
        Bridge bridge(host);
        // Protobuf reads an empty payload as a valid request with its fields at their defaults, so
        // it gets past parsing and is refused for its missing credentials.
        ipc::Response response = bridge.askRaw("");
        EXPECT_EQ(response.type(), ipc::ERR);
        EXPECT_EQ(response.error_string(), "can not get user passwd");

        // These bytes are no protobuf message, so the answer comes from the parsing step. The
        // proxy has to survive it, as the same one answers the cases below.
        response = bridge.askRaw(std::string("\xff\xff\xff\x07", 4));
        EXPECT_EQ(response.type(), ipc::ERR);
        EXPECT_EQ(response.error_string(), "parse request failed");

        const struct {
            int type;
            const char* text;
        } cases[] = {{ipc::TEST_CONNECTION, "Not found handler, type: TEST_CONNECTION"},
                     {ipc::ORACLE_APPEND_ARC_LOG, "Not found handler, type: ORACLE_APPEND_ARC_LOG"},
                     {99, "Not found handler, type: "}};
        for (const auto& testCase : cases) {
            // No INIT went before and the request carries no credentials, yet the answer is about
            // the missing handler and not about the password.
            ipc::Request unknown;
            unknown.set_type(static_cast<ipc::RequestType>(testCase.type));
            response = bridge.ask(unknown);
            EXPECT_EQ(response.type(), ipc::ERR);
            EXPECT_EQ(response.error_string(), testCase.text);
        }
        // The banner belongs to the run of a handler, so a type without one must not leave it in
        // the log.
        EXPECT_EQ(host.log().find("===== start TEST_CONNECTION"), std::string::npos);
    });
}

TEST(OraBridgeTest, GetMetaOfAMountedDatabaseIsOra1109)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        // The state changes after INIT, so the proxy meets the mounted database at its next query
        // and not at its start.
        host.update([](Json::Value& state) {
            state["status"] = "MOUNTED";
            state["open_mode"] = "MOUNTED";
        });
        const ipc::Response response = bridge.ask(request(ipc::GET_META, oracle::OraTab()));
        EXPECT_EQ(response.type(), ipc::ERR_ORACLE);
        // The Oracle number travels in error_code and the text without it in error_string; callers
        // can tell this case by ERR_ORACLE and 1109.
        EXPECT_EQ(response.error_code(), 1109);
        EXPECT_EQ(response.error_string(), "database not open");
    });
}

// The program carries no client of its own: the home's module is the only way to an instance.
TEST(OraBridgeTest, AHomeWithoutAClientModuleRefusesEveryLogon)
{
    onOracleHost([](OracleHost& host) {
        std::filesystem::remove(host.home / oracleclient::kOracleBackendModule);
        Bridge bridge(host);
        // INIT succeeds without the module, because it does not log on to the instance; the lack
        // shows at the first request that does.
        ASSERT_EQ(bridge.ask(init(host)).type(), ipc::OK);
        const ipc::Response response = bridge.ask(request(ipc::GET_META, oracle::OraTab()));
        EXPECT_EQ(response.type(), ipc::ERR);
        EXPECT_EQ(response.error_string(), "Oracle client not built in");
        // The fake instance records the statements it runs, so an empty record shows that the
        // refusal came before a statement reached it.
        EXPECT_TRUE(host.executed().empty());
    });
}

TEST(OraBridgeTest, TheClientModuleOfTheHomeIsLoadedOnce)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(bridge.ask(request(ipc::GET_META, oracle::OraTab())).type(), ipc::OK);
        }
        // The log names the file the fake backend was built as, not the name it has in the home.
        const std::string loaded = "Oracle client backend [" + std::string(PALISOR_FAKE_ORACLE_BACKEND) + "] loaded";
        const std::string log = host.log();
        const size_t first = log.find(loaded);
        EXPECT_NE(first, std::string::npos) << log;
        // The second search starts one character after the first hit, so another load would be
        // found. Had the first search failed, npos + 1 wraps around to 0 and the search just
        // starts over, without an error.
        EXPECT_EQ(log.find(loaded, first + 1), std::string::npos) << log;
    });
}

// Whoever can change the module or a folder above it could choose the code the proxy runs.
TEST(OraBridgeTest, AClientModuleTheTrustedPathRuleRefusesIsNeverLoaded)
{
    onOracleHost([](OracleHost& host) {
        // The installed module is replaced by a copy of the same backend. The content would work;
        // what remains to refuse is where the file lies, and the expected message names the lib
        // directory above it and not the file.
        const std::string module = host.home / oracleclient::kOracleBackendModule;
        std::filesystem::remove(module);
        std::filesystem::copy_file(PALISOR_FAKE_ORACLE_BACKEND, module);
        Bridge bridge(host);
        ASSERT_EQ(bridge.ask(init(host)).type(), ipc::OK);
        const ipc::Response response = bridge.ask(request(ipc::GET_META, oracle::OraTab()));
        EXPECT_EQ(response.type(), ipc::ERR);
        EXPECT_EQ(response.error_string(), "Oracle client backend [" + module + "] refused: " + host.home.path() +
                                               "/lib: not owned by root or writable by group or others");
        // The maps file lists the files mapped into the proxy. Its silence about the module shows
        // that the code was not loaded first and rejected afterwards.
        const std::string maps = palisor::testing::readFile("/proc/" + std::to_string(bridge.pid()) + "/maps");
        EXPECT_EQ(maps.find(module), std::string::npos);
        EXPECT_TRUE(host.executed().empty());
    });
}

TEST(OraBridgeTest, GetMetaDescribesAnOpenContainerDatabaseInAsm)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        host.update([](Json::Value& state) {
            state["cdb"] = "YES";
            Json::Value pdb;
            pdb["name"] = "SALES";
            pdb["guid"] = "0A1B";
            pdb["open_mode"] = "READ WRITE";
            state["pdbs"].append(pdb);
            // The one change that points to ASM is the plus sign at the start of this path; is_asm
            // in the answer has to follow from it.
            state["data_files"][1]["name"] = "+DATA/ORCL/DATAFILE/users.259.1";
        });
        const ipc::Response response = bridge.ask(request(ipc::GET_META, oracle::OraTab()));
        ASSERT_EQ(response.type(), ipc::OK) << response.error_string();
        const oracle::Instance instance = instanceOf(response);
        EXPECT_EQ(instance.version(), "19.0.0.0.0");
        EXPECT_EQ(instance.name().name(), "ORCL");
        ASSERT_EQ(instance.pdbs_size(), 1);
        EXPECT_EQ(instance.pdbs(0).name(), "SALES");
        EXPECT_TRUE(instance.is_asm());
        EXPECT_FALSE(instance.is_rac());
        EXPECT_EQ(instance.data_file_size(), 2);
        EXPECT_EQ(instance.control_file_size(), 2);
        EXPECT_NE(instance.pfile_content().find("*.db_name='ORCL'"), std::string::npos);
        // Comparing rfind at position 0 with 0 is a test for the start of the string: owner and
        // group come first, and what follows is left open.
        EXPECT_EQ(instance.pfile_meta().rfind("oracle:oinstall:", 0), 0u) << instance.pfile_meta();
        EXPECT_FALSE(std::filesystem::exists(dbproxy::kRestorePfilePath));
    });
}

// Another local user may hold the parameter file's old fixed name in /tmp, as a file open to everybody or as a link:
// the instance owner's Oracle writes into neither, and GET_META still reads what Oracle wrote.
TEST(OraBridgeTest, GetMetaReadsTheParameterFileThroughADirectoryOnlyTheOwnerEnters)
{
    const struct {
        const char* name;
        bool link;
    } cases[] = {{"a file open to everybody", false}, {"a link to a file of the instance owner", true}};
    for (const auto& planted : cases) {
        SCOPED_TRACE(planted.name);
        withInitialisedBridge([&](OracleHost& host, Bridge& bridge) {
            // Belongs to the oracle user and is writable for it. If Oracle wrote through the
            // planted link, the write would succeed and change the content, so an unchanged file
            // shows that the link was not followed.
            const std::string victim = host.home / "victim";
            palisor::testing::writeFile(victim, "kept\n");
            ASSERT_EQ(::chown(victim.c_str(), kOracleUid, kOinstallGid), 0);
            ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
            // Planted by an unprivileged account, so that the file or link in /tmp belongs to
            // neither root nor the oracle user.
            palisor::testing::runAsUnprivileged([&] {
                if (planted.link) {
                    ASSERT_EQ(::symlink(victim.c_str(), "/tmp/KRN_restore_pfile.restore"), 0);
                } else {
                    palisor::testing::writeFile("/tmp/KRN_restore_pfile.restore", "planted\n");
                    // Done after the write, because the umask may take bits away from the mode a
                    // file is created with.
                    ASSERT_EQ(::chmod("/tmp/KRN_restore_pfile.restore", 0666), 0);
                }
            });
            // Taken after the planting and with the proxy already running, so a difference later
            // can come from GET_META alone.
            const Texts before = palisor::testing::namesIn("/tmp");
            const ipc::Response response = bridge.ask(request(ipc::GET_META, oracle::OraTab()));
            ASSERT_EQ(response.type(), ipc::OK) << response.error_string();
            const oracle::Instance instance = instanceOf(response);
            EXPECT_NE(instance.pfile_content().find("*.db_name='ORCL'"), std::string::npos);
            EXPECT_EQ(instance.pfile_meta().rfind("oracle:oinstall:", 0), 0u) << instance.pfile_meta();
            EXPECT_EQ(palisor::testing::readFile(victim), "kept\n");
            EXPECT_EQ(palisor::testing::namesIn("/tmp"), before) << "nothing left behind in /tmp";
            if (planted.link) {
                // The planted name has to be left alone too: neither replaced nor removed.
                EXPECT_EQ(std::filesystem::read_symlink("/tmp/KRN_restore_pfile.restore"), victim);
            } else {
                EXPECT_EQ(palisor::testing::readFile("/tmp/KRN_restore_pfile.restore"), "planted\n");
            }
        });
    }
}

TEST(OraBridgeTest, BackupBeginEndsALeftOverBackupModeAndRecordsTheBackup)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        // Puts the data files into backup mode before the request, as an interrupted backup would
        // leave them.
        host.update([](Json::Value& state) {
            for (auto& file : state["data_files"]) {
                file["backup"] = "ACTIVE";
            }
        });
        oracle::Instance instance;
        instance.set_log_mode(oracle::LogMode::ARCHIVELOG);
        const ipc::Response response = bridge.ask(request(ipc::BACKUP_BEGIN, instance));
        ASSERT_EQ(response.type(), ipc::OK) << response.error_string();
        const Texts executed = host.executed();
        const auto end = std::find(executed.begin(), executed.end(), oraclecommand::END_BACKUP);
        const auto begin = std::find(executed.begin(), executed.end(), oraclecommand::BEGIN_BACKUP);
        // The order counts: the old backup mode ends before the new one begins. A missing
        // END_BACKUP is caught too, since `end` is then executed.end() and cannot be smaller than
        // `begin`.
        EXPECT_TRUE(end < begin && begin != executed.end());
        const oracle::BackupInfo info = instanceOf(response).backup_info();
        EXPECT_EQ(info.dbid(), 1623456789u);
        EXPECT_EQ(info.min_checkpoint(), 2100000u);
        // Date and time are joined by a colon, not a blank.
        EXPECT_EQ(info.min_time(), "2026-12-18:09:00:00");
        ASSERT_EQ(info.archive_infos_size(), 1);
        // With one archived log recorded, the smallest record id has to be that log's own.
        EXPECT_EQ(info.min_rec_id(), info.archive_infos(0).rec_id());
        // BACKUP_BEGIN leaves the file in backup mode again; ending it is the task of BACKUP_END.
        EXPECT_EQ(host.state().read()["data_files"][0]["backup"].asString(), "ACTIVE");
    });
}

TEST(OraBridgeTest, NoarchivelogInstancesAreStoppedAndStartedAroundTheSnapshot)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        // The first part starts from an instance that is down already: BACKUP_BEGIN has nothing to
        // stop, logs that and still answers OK.
        host.update([](Json::Value& state) {
            state["log_mode"] = "NOARCHIVELOG";
            state["status"] = "SHUTDOWN";
        });
        oracle::Instance instance;
        instance.set_log_mode(oracle::LogMode::NOARCHIVELOG);
        ipc::Response response = bridge.ask(request(ipc::BACKUP_BEGIN, instance));
        EXPECT_EQ(response.type(), ipc::OK) << response.error_string();
        EXPECT_NE(host.log().find("instance has been shut down"), std::string::npos) << host.log();

        response = bridge.ask(request(ipc::BACKUP_LOG, instance));
        // Without archiving there are no logs to back up, so the request is refused by the mode
        // the caller sent.
        EXPECT_EQ(response.type(), ipc::ERR);
        EXPECT_EQ(response.error_string(), "backup log in NOARCHIVELOG mode");

        // Already running: nothing is mounted or opened.
        host.update([](Json::Value& state) {
            state["status"] = "OPEN";
            // Empties the record of statements, so that the checks for MOUNT and OPEN below look
            // at BACKUP_END alone.
            state["executed"] = Json::arrayValue;
        });
        response = bridge.ask(request(ipc::BACKUP_END, instance));
        EXPECT_EQ(response.type(), ipc::OK) << response.error_string();
        EXPECT_NE(host.log().find("instance is running in end backup handler"), std::string::npos);
        EXPECT_FALSE(host.ran(oraclecommand::MOUNT));
        EXPECT_FALSE(host.ran(oraclecommand::OPEN));

        // Stopped by BACKUP_BEGIN, started, mounted and opened by BACKUP_END, its PDB put back in its mode.
        host.update([](Json::Value& state) {
            state["status"] = "OPEN";
            Json::Value pdb;
            pdb["name"] = "SALES";
            pdb["guid"] = "G";
            pdb["open_mode"] = "MOUNTED";
            state["pdbs"].append(pdb);
        });
        // The request says READ WRITE while the instance holds the PDB as MOUNTED. BACKUP_END
        // therefore has to take the mode from the request, and the last check would fail if it
        // kept the one it found.
        auto* pdb = instance.add_pdbs();
        pdb->set_name("SALES");
        pdb->set_open_mode(oracle::PDBOpenMode::READ_WRITE);
        EXPECT_EQ(bridge.ask(request(ipc::BACKUP_BEGIN, instance)).type(), ipc::OK);
        // Read between the two requests: the instance has to stay down from the answer of
        // BACKUP_BEGIN until BACKUP_END, the time in which the snapshot is taken.
        EXPECT_EQ(host.state().read()["status"].asString(), "SHUTDOWN");
        response = bridge.ask(request(ipc::BACKUP_END, instance));
        EXPECT_EQ(response.type(), ipc::OK) << response.error_string();
        EXPECT_EQ(host.state().read()["status"].asString(), "OPEN");
        EXPECT_EQ(host.state().read()["pdbs"][0]["open_mode"].asString(), "READ WRITE");
    });
}

TEST(OraBridgeTest, BackupEndWithoutBackupModeIsTolerated)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        oracle::Instance instance;
        instance.set_log_mode(oracle::LogMode::ARCHIVELOG);
        // Sent without a BACKUP_BEGIN before it, so no data file was put into backup mode by this
        // proxy.
        const ipc::Response response = bridge.ask(request(ipc::BACKUP_END, instance));
        EXPECT_EQ(response.type(), ipc::OK) << response.error_string();
        EXPECT_NE(host.log().find("instance alread exsit backup mode"), std::string::npos);
        // The missing backup mode does not end the request early: the switch of the current log
        // still runs.
        EXPECT_TRUE(host.ran(oraclecommand::ARCHIVE_LOG_CURRENT));
    });
}

TEST(OraBridgeTest, SkippedInstancesAreNeverTouched)
{
    // ASM is skipped only outside a VM source.
    const palisor::testing::ScopedEnv notVm("KRN_SOURCE_TYPE", std::nullopt);
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        // One flag per row, so each of the three kinds has to lead to skipping by itself.
        const std::function<void(oracle::Instance&)> kinds[] = {
            [](oracle::Instance& instance) { instance.set_is_rac(true); },
            [](oracle::Instance& instance) { instance.set_is_data_guard(true); },
            [](oracle::Instance& instance) { instance.set_is_asm(true); },
        };
        for (const auto& kind : kinds) {
            oracle::Instance instance;
            instance.set_log_mode(oracle::LogMode::ARCHIVELOG);
            // A marker that a real version query would replace. Getting it back shows that the
            // proxy returned the instance it was sent and did not read the metadata anew.
            instance.set_version("as sent");
            kind(instance);
            const ipc::Response begin = bridge.ask(request(ipc::BACKUP_BEGIN, instance));
            EXPECT_EQ(begin.type(), ipc::OK);
            // Comparing the serialised bytes covers the whole message, including fields that this
            // test does not name, such as a backup_info that must not appear.
            EXPECT_EQ(instanceOf(begin).SerializeAsString(), instance.SerializeAsString());
            EXPECT_EQ(bridge.ask(request(ipc::BACKUP_END, instance)).type(), ipc::OK);
        }
        EXPECT_TRUE(host.executed().empty());
    });
}

TEST(OraBridgeTest, AsmInstancesOfAVmSourceGoThroughBackupMode)
{
    // Set before the proxy starts, which inherits it.
    const palisor::testing::ScopedEnv vm("KRN_SOURCE_TYPE", "VM");
    // Same flag as in the last row of the test above; with VM as the source it no longer leads to
    // skipping.
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        oracle::Instance instance;
        instance.set_log_mode(oracle::LogMode::ARCHIVELOG);
        instance.set_is_asm(true);
        const ipc::Response begin = bridge.ask(request(ipc::BACKUP_BEGIN, instance));
        ASSERT_EQ(begin.type(), ipc::OK) << begin.error_string();
        EXPECT_TRUE(host.ran(oraclecommand::BEGIN_BACKUP));
        // Shows that the checkpoint and log details were gathered as well, and not just the
        // statement run.
        EXPECT_TRUE(instanceOf(begin).has_backup_info());
        const ipc::Response end = bridge.ask(request(ipc::BACKUP_END, instance));
        ASSERT_EQ(end.type(), ipc::OK) << end.error_string();
        EXPECT_TRUE(host.ran(oraclecommand::END_BACKUP));
    });
}

TEST(OraBridgeTest, TruncateDeletesTheLogsUpToTheLastRecordedOne)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        oracle::Instance instance;
        instance.set_log_mode(oracle::LogMode::ARCHIVELOG);
        // With 4 full online logs, BACKUP_LOG has to come back with 5 archived ones.
        host.update([](Json::Value& state) { state["full_online_logs"] = 4; });
        ipc::Response response = bridge.ask(request(ipc::BACKUP_LOG, instance));
        ASSERT_EQ(response.type(), ipc::OK) << response.error_string();
        oracle::Instance recorded = instanceOf(response);
        ASSERT_EQ(recorded.backup_info().archive_infos_size(), 5);
        // The file names are kept before the list is shortened, because the two logs that are cut
        // from it have to be checked as well.
        Texts files;
        for (const auto& info : recorded.backup_info().archive_infos()) {
            files.push_back(info.name());
        }
        // Removes two entries from index 3 on. The record keeps the logs 0, 1 and 2, and log 2
        // becomes the last one up to which TRUNCATE_LOG may delete.
        recorded.mutable_backup_info()->mutable_archive_infos()->DeleteSubrange(3, 2);

        response = bridge.ask(request(ipc::TRUNCATE_LOG, recorded));
        EXPECT_EQ(response.type(), ipc::OK) << response.error_string();
        for (size_t i = 0; i < files.size(); ++i) {
            // True is expected from index 3 on: the files 0 to 2 are gone, 3 and 4 still there.
            EXPECT_EQ(std::filesystem::exists(files[i]), i >= 3) << files[i];
        }
        // The instance has to know about the deletion too: a deleted log loses its name in the
        // record, and the first one kept still has it.
        const Json::Value logs = host.state().read()["archived_logs"];
        EXPECT_TRUE(logs[2]["name"].isNull());
        EXPECT_FALSE(logs[3]["name"].isNull());

        // An empty list gives no last log to delete up to; the request answers OK.
        recorded.mutable_backup_info()->clear_archive_infos();
        EXPECT_EQ(bridge.ask(request(ipc::TRUNCATE_LOG, recorded)).type(), ipc::OK);
    });
}

TEST(OraBridgeTest, AsmMetaListsTheDiskGroups)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        // Turns the fake instance into an ASM one with a single online disk. The disk carries its
        // group's name, and the answer has to turn that round into a group that holds the disk.
        host.update([](Json::Value& state) {
            state["parameters"]["instance_type"] = "ASM";
            Json::Value disk;
            disk["path"] = "/dev/sdb";
            disk["mode_status"] = "ONLINE";
            disk["group"] = "DATA";
            state["asm_disks"].append(disk);
        });
        const ipc::Response response = bridge.ask(request(ipc::ORACLE_GET_ASM_META, oracle::OraTab()));
        ASSERT_EQ(response.type(), ipc::OK) << response.error_string();
        oracle::ASMInstance asm_instance;
        ASSERT_TRUE(response.message().UnpackTo(&asm_instance));
        EXPECT_EQ(asm_instance.version(), "19.0.0.0.0");
        ASSERT_EQ(asm_instance.disk_groups_size(), 1);
        EXPECT_EQ(asm_instance.disk_groups(0).name(), "DATA");
        EXPECT_EQ(asm_instance.disk_groups(0).disks(0).path(), "/dev/sdb");

        // Here the message has the wrong type for the request, so the proxy answers with an error
        // instead of working on an empty OraTab.
        const ipc::Response wrong = bridge.ask(request(ipc::ORACLE_GET_ASM_META, oracle::Instance()));
        EXPECT_EQ(wrong.type(), ipc::ERR);
        EXPECT_EQ(wrong.error_string(), "unexpected message in GetOracleMetaHandler");
    });
}

TEST(OraBridgeTest, TestRunsTheRmanListingAndThePause)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        host.update([](Json::Value& state) { state["sleep_ms"] = 50; });
        const ipc::Response response = bridge.ask(request(ipc::TEST, oracle::OraTab()));
        EXPECT_EQ(response.type(), ipc::OK) << response.error_string();
        // The listing goes through rman and the pause through the SQL session, so they show up in
        // two different records of the fake instance.
        EXPECT_EQ(host.state().read()["rman_executed"][0].asString(), "LIST BACKUP");
        EXPECT_TRUE(host.ran("BEGIN\nDBMS_LOCK.SLEEP(15);END;"));
    });
}

TEST(OraBridgeTest, AccountCredentialsNeverReachTheLog)
{
    onOracleHost([](OracleHost& host) {
        // The account has to exist in the fake instance, or the logon of the first TEST request
        // would fail and the log would not cover a successful one.
        host.update([](Json::Value& state) {
            state["accounts"]["system"] = "S3cret-Word";
            state["sleep_ms"] = 10;
        });
        Bridge bridge(host);
        ipc::AuthInfo account;
        account.set_type(ipc::ACCOUNT_AUTH);
        account.set_user("system");
        account.set_password("S3cret-Word");
        ipc::Request first = init(host);
        *first.mutable_auth_info() = account;
        ASSERT_EQ(bridge.ask(first).type(), ipc::OK);
        ipc::Request test = request(ipc::TEST, oracle::OraTab());
        *test.mutable_auth_info() = account;
        EXPECT_EQ(bridge.ask(test).type(), ipc::OK);

        // The request holds its own copy of the account, so the changed password has to be set
        // into it again before it is sent.
        account.set_password("Wr0ng-Word");
        *test.mutable_auth_info() = account;
        const ipc::Response refused = bridge.ask(test);
        EXPECT_EQ(refused.type(), ipc::ERR);
        // The answer goes back to the caller and may be shown or logged there, so the rejected
        // password must not be in its text either.
        EXPECT_EQ(refused.error_string().find("Wr0ng-Word"), std::string::npos) << refused.error_string();
        EXPECT_EQ(host.log().find("S3cret-Word"), std::string::npos) << host.log();
        // Both passwords are looked for after the failed logon, so the log of the good and of the
        // bad attempt is covered.
        EXPECT_EQ(host.log().find("Wr0ng-Word"), std::string::npos) << host.log();
    });
}

TEST(OraBridgeTest, SigtermWhileWaitingEndsTheProxy)
{
    onOracleHost([](OracleHost& host) {
        Bridge bridge(host);
        // One answered request, then the proxy sleeps in its wait for the next one.
        bridge.ask(ipc::Request());
        // Polls instead of sleeping for a fixed time. After 5 seconds the test goes on regardless,
        // so a proxy that does not reach its wait is left to the checks below.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (statusLine(bridge.pid(), "State").find("S (sleeping)") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(bridge.pid(), SIGTERM);
        // Status 0 and not death by a signal: the proxy has to catch SIGTERM, leave its loop and
        // return from main within 2.5 seconds.
        EXPECT_EQ(bridge.waitExit(std::chrono::milliseconds(2500)), 0);
        const std::string log = host.log();
        // The signal interrupts the wait, which is logged as a failed receive; the stop message
        // after it shows the orderly end.
        EXPECT_NE(log.find("failed to recv socket"), std::string::npos) << log;
        EXPECT_NE(log.find("proxy stop..."), std::string::npos) << log;
    });
}

TEST(OraBridgeTest, SigtermDuringAStatementBreaksItAndAnswersBeforeEnding)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        // Set after INIT, so the first statement to be held is one of BACKUP_LOG.
        host.update([](Json::Value& state) { state["hold_statements"] = true; });
        oracle::Instance instance;
        instance.set_log_mode(oracle::LogMode::ARCHIVELOG);
        // post sends without waiting for the reply. That leaves the test free to signal the proxy
        // in the middle of the request, and answer() picks up the reply afterwards.
        bridge.post(request(ipc::BACKUP_LOG, instance));
        // Once the statement is held, the instance has counted it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (host.state().read()["statements_executed"].asUInt64() == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(bridge.pid(), SIGTERM);
        const ipc::Response response = bridge.answer();
        EXPECT_EQ(response.type(), ipc::ERR_ORACLE);
        // ORA-01013 is Oracle's answer to a cancelled call, so it shows that the statement was
        // broken off and did not finish.
        EXPECT_EQ(response.error_code(), 1013);
        EXPECT_EQ(bridge.waitExit(std::chrono::milliseconds(2500)), 0);
    });
}

// Killed and reaped once, at `end` or at the latest when the test leaves its scope.
struct StarterProcess {
    pid_t pid;
    explicit StarterProcess(pid_t starter) : pid(starter) {}
    // A copy would kill and reap the same pid a second time.
    StarterProcess(const StarterProcess&) = delete;
    StarterProcess& operator=(const StarterProcess&) = delete;
    ~StarterProcess() { end(); }
    void end()
    {
        // The sign check is vital: kill with -1 would signal every process the test may signal,
        // and 0 its whole process group.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            // Once reaped, the number may be given to another process. The destructor calls end()
            // again and must not find it.
            pid = -1;
        }
    }
};

// Starts the proxy from a starter process, which then runs `starterRest` with the proxy's pid and ends with its
// result; a traced proxy stops at its exec for the starter to follow. Gives the proxy's pid.
pid_t startFromAStarter(const OracleHost& host, StarterProcess& starter, bool traced,
                        int (*starterRest)(pid_t proxy, const std::string& logs))
{
    // The proxy is the test's grandchild, and fork tells its pid to the starter alone, so the
    // starter sends it back through this pipe.
    int pids[2];
    EXPECT_EQ(::pipe(pids), 0);
    const std::string logs = host.logs.path();
    starter.pid = ::fork();
    if (starter.pid == 0) {
        // Both child processes leave through exec or _exit. A normal return would run the rest of
        // the test and its destructors a second time in the copy of the test process.
        const pid_t proxy = ::fork();
        if (proxy == 0) {
            // A process that asked to be traced stops with SIGTRAP when its exec succeeds;
            // followUntilTheLogPathStat waits for that stop first.
            if (traced) {
                ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            }
            ::execl(PALISOR_ORA_BRIDGE, "ora-bridge", "-l", logs.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        (void)!::write(pids[1], &proxy, sizeof proxy);
        ::_exit(starterRest(proxy, logs));
    }
    // Stays -1 when nothing is read, which the callers catch by asserting a positive pid before
    // they use it.
    pid_t proxy = -1;
    EXPECT_EQ(::read(pids[0], &proxy, sizeof proxy), static_cast<ssize_t>(sizeof proxy));
    ::close(pids[0]);
    ::close(pids[1]);
    return proxy;
}

// True once `pid` is gone or a zombie, within `limit`.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string state = statusLine(pid, "State");
        // A zombie counts as ended: the proxy is no child of the test, so the test cannot reap it,
        // and when that happens is up to the process that inherited it.
        if (state.empty() || state.find("Z") != std::string::npos) {
            return true;
        }
        // Checked after the look at the state, so a process that is gone is reported as such even
        // when the limit has just passed.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(OraBridgeTest, TheProxyEndsWithTheProcessThatStartedIt)
{
    onOracleHost([](OracleHost& host) {
        KSTUtils::DomainIpc::IpcServer server;
        // Listening before the proxy starts, so that its connection finds the socket.
        ASSERT_EQ(server.open(dbproxy::kProxySocketPath), 0);
        // A failed assertion below must not leave the starter paused for ever: its inherited pipes hold the test.
        StarterProcess starter{-1};
        // The starter does nothing but stay alive; its end is what the proxy has to react to.
        const pid_t proxy = startFromAStarter(host, starter, false, [](pid_t, const std::string&) {
            ::pause();
            return 0;
        });
        ASSERT_GT(proxy, 0);
        // The starter is ended after the proxy is ready, so this test covers a proxy in its normal
        // work. An end during start-up has its own test below.
        ASSERT_TRUE(server.isReady(proxy));
        starter.end();
        EXPECT_TRUE(endsWithin(proxy, std::chrono::milliseconds(2500)));
        EXPECT_NE(host.log().find("proxy stop..."), std::string::npos) << host.log();
    });
}

// In the tracing starter: follows the traced proxy from its exec to the entry of the stat of its log directory,
// which `main` makes after it asked for its parent and before the signal set-up. False when the proxy ended first.
bool followUntilTheLogPathStat(pid_t proxy, const std::string& logs)
{
    int status = 0;
    // The first stop is the one at the exec. The option makes later system-call stops report
    // SIGTRAP with bit 0x80 set, which tells them from a real SIGTRAP.
    if (::waitpid(proxy, &status, 0) != proxy || !WIFSTOPPED(status) ||
        ::ptrace(PTRACE_SETOPTIONS, proxy, nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
        return false;
    }
    const std::string mem = "/proc/" + std::to_string(proxy) + "/mem";
    // One byte longer than the path, for its closing NUL. Without that byte a call for /x/logs-old
    // would pass for /x/logs.
    std::string seen(logs.size() + 1, '\0');
    // A signal that stopped the proxy and has to be handed over with the next continue; 0 hands
    // over none.
    int deliver = 0;
    for (;;) {
        // Lets the proxy run to the next entry or exit of a system call, or to a signal. A failure
        // or an exit ends the loop with false, so it cannot spin on a proxy that is gone.
        if (::ptrace(PTRACE_SYSCALL, proxy, nullptr, deliver) != 0 || ::waitpid(proxy, &status, 0) != proxy ||
            !WIFSTOPPED(status)) {
            return false;
        }
        deliver = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // Signals meant for the proxy are passed on, or tracing would swallow them and change
            // how it behaves. A plain SIGTRAP comes from the tracing and would kill the proxy, so
            // it is dropped.
            deliver = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        // Each call stops twice, and the arguments are looked at on entry, before the kernel acts
        // on them. Two numbers are accepted because a C library may carry out stat through either
        // call.
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, proxy, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY ||
            (info.entry.nr != SYS_newfstatat && info.entry.nr != SYS_statx)) {
            continue;
        }
        const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
        // In both calls the second argument is the address of the path in the proxy's memory, and
        // in the mem file the offset is that address. A path that cannot be read in full gives
        // another count and does not match.
        const ssize_t got = fd < 0 ? -1 : ::pread(fd, seen.data(), seen.size(), static_cast<off_t>(info.entry.args[1]));
        if (fd >= 0) {
            ::close(fd);
        }
        if (got == static_cast<ssize_t>(seen.size()) && seen.compare(0, logs.size(), logs) == 0 &&
            seen.back() == '\0') {
            // Returns with the proxy still held at the entry of the call. When the starter exits,
            // the kernel detaches the proxy and lets it run on.
            return true;
        }
    }
}

TEST(OraBridgeTest, TheProxyEndsWhenItsStarterEndedBeforeTheSignalSetUp)
{
    onOracleHost([](OracleHost& host) {
        // Listening, so that a proxy that missed its starter's end would connect and stay.
        KSTUtils::DomainIpc::IpcServer server;
        ASSERT_EQ(server.open(dbproxy::kProxySocketPath), 0);
        StarterProcess starter{-1};
        // The starter ends while the proxy is held past its first look at its parent; ending lets it go on.
        const pid_t proxy = startFromAStarter(host, starter, true, [](pid_t traced, const std::string& logs) {
            // The result becomes the exit status of the starter, the one way its finding reaches
            // the test.
            return followUntilTheLogPathStat(traced, logs) ? 0 : 1;
        });
        ASSERT_GT(proxy, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(starter.pid, &status, 0), starter.pid);
        // Already reaped by the waitpid above, so the destructor must not signal this number any
        // more.
        starter.pid = -1;
        // Without this check a proxy that died for another reason before the stat would pass as
        // one that noticed its starter's end.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the proxy was not seen reaching its stat";
        const bool ended = endsWithin(proxy, std::chrono::milliseconds(2500));
        // The proxy is not a child of the test and no guard object holds it, so one that stayed
        // has to be killed here or it would outlive the test.
        if (!ended) {
            ::kill(proxy, SIGKILL);
        }
        EXPECT_TRUE(ended) << "the proxy went on without its starter";
        // The log file is missing only if the proxy left before its logger started, so this tells
        // an end during start-up from a later one.
        EXPECT_FALSE(std::filesystem::exists(host.logs / "db-proxy_log.txt")) << "it ended before its logger began";
    });
}

TEST(OraBridgeTest, StartFailsOnABadCommandLine)
{
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-l", "/nonexistent/logs"}, "parse args failed, [log-path[/nonexistent/logs] is not exist]"},
        {{"--frobnicate"}, "parse args failed, [failed to parse argument["},
    };
    // No fake host is needed: the command line is refused before the proxy looks for a home or a
    // socket.
    for (const auto& testCase : cases) {
        std::vector<std::string> argv{PALISOR_ORA_BRIDGE};
        argv.insert(argv.end(), testCase.args.begin(), testCase.args.end());
        const auto output = palisor::testing::runCommand(argv);
        EXPECT_NE(output.status, 0);
        // Compares the start of the error output; in the second row the expected text breaks off
        // after the opening bracket and leaves the rest of the message open.
        EXPECT_EQ(output.err.rfind(testCase.error, 0), 0u) << output.err;
    }
}

} // namespace
