// The proxy's restore requests, the proxy a child of the test as in ora_bridge_test.cpp: the check before a restore,
// and the disk-group renames, mounts and dismounts of restored ASM disks.
#include "support/bridge_host.h"

#include <kst-utils/utils.h>

#include <palisor/testing/asm_disk_image.h>
#include <palisor/testing/file_io.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// The password has to match the one withRootBridge writes into the password file of the fake home;
// change both together.
ipc::AuthInfo sysAccount()
{
    ipc::AuthInfo auth;
    auth.set_type(ipc::ACCOUNT_AUTH);
    auth.set_user("sys");
    auth.set_password("Host-Own-Secret");
    return auth;
}

// A proxy that has answered INIT with SYS's account: it keeps running as root, as a restore needs. `volumes` get a
// tmpfs of their own, which the proxy sees too.
void withRootBridge(const std::function<void(OracleHost&, Bridge&)>& body, const std::vector<std::string>& volumes = {})
{
    onOracleHost([&](OracleHost& host) {
        fs::create_directories(host.home / "dbs");
        std::ofstream(host.home / "dbs/orapwORCL") << palisor::testing::fakePasswordFile("Host-Own-Secret");
        // The proxy is started inside this lambda, so with `volumes` it comes up after the private
        // mounts exist and inherits them. Started outside, it would not see the same tmpfs as the
        // test.
        const auto run = [&] {
            Bridge bridge(host);
            ipc::Request first = init(host);
            *first.mutable_auth_info() = sysAccount();
            const ipc::Response response = bridge.ask(first);
            // A failed assertion leaves just this lambda, so `body` does not run on a proxy that
            // refused INIT.
            ASSERT_EQ(response.type(), ipc::OK) << response.error_string();
            body(host, bridge);
        };
        if (volumes.empty()) {
            run();
        } else {
            palisor::testing::runInPrivateMounts(volumes, run);
        }
    });
}

// Used three ways that have to agree: as the volume that gets a tmpfs, as the start of the
// recorded paths, and as the key of the mount map.
const char* const kRecordedVolume = "/srv/palisor-u01";

ipc::Request accountRequest(ipc::RequestType type, const google::protobuf::Message& message)
{
    // The account goes into each request as well, not into INIT alone.
    ipc::Request built = request(type, message);
    *built.mutable_auth_info() = sysAccount();
    return built;
}

void expectNoConfigFile()
{
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        // rfind with position 0 looks for the prefix at the start of the name, so a result other
        // than 0 means that the name does not begin with it.
        EXPECT_NE(entry.path().filename().string().rfind("KRN_CONFIG_", 0), 0u) << entry.path();
    }
}

TEST(OraBridgeRestoreTest, RenameDgRewritesTheGroupInEveryListedDiskHeader)
{
    withRootBridge([](OracleHost& host, Bridge& bridge) {
        // The first two disks are in the group to be renamed and are listed in the request. The
        // third belongs to another group and is not listed, so it shows whether the rename reaches
        // further than asked.
        const std::vector<std::string> disks = {host.home / "disk1.img", host.home / "disk2.img",
                                                host.home / "disk3.img"};
        palisor::testing::writeAsmDiskImage(disks[0], "DATA_0000", "DATA");
        palisor::testing::writeAsmDiskImage(disks[1], "DATA_0001", "DATA");
        palisor::testing::writeAsmDiskImage(disks[2], "FRA_0000", "FRA");
        // The disks belong to the Oracle software owner, as renamedg runs as that account.
        for (const auto& disk : disks) {
            ASSERT_EQ(::chown(disk.c_str(), kOracleUid, kOinstallGid), 0);
        }
        ipc::renameDGRequest rename;
        rename.set_old_dg_name("DATA");
        rename.set_new_dg_name("DATA_R1");
        rename.add_asm_strings(disks[0]);
        rename.add_asm_strings(disks[1]);
        const ipc::Response response = bridge.ask(accountRequest(ipc::ORACLE_RENAME_DG, rename));
        ASSERT_EQ(response.type(), ipc::OK) << response.error_string();
        for (size_t i = 0; i < 2; ++i) {
            const std::string image = palisor::testing::readFile(disks[i]);
            EXPECT_EQ(palisor::testing::asmGroupName(image), "DATA_R1") << disks[i];
            // Besides the name the header fold has to come out as 0, so a name patched in without
            // adjusting the rest of the header fails here.
            EXPECT_EQ(palisor::testing::asmHeaderFold(image), 0u) << disks[i];
        }
        EXPECT_EQ(palisor::testing::asmGroupName(palisor::testing::readFile(disks[2])), "FRA");
        EXPECT_NE(host.log().find("renamedg output: ["), std::string::npos);
        expectNoConfigFile();

        // A name renamedg would read as two fields is refused before anything is written or run.
        rename.set_new_dg_name("DATA R2");
        const ipc::Response refused = bridge.ask(accountRequest(ipc::ORACLE_RENAME_DG, rename));
        EXPECT_EQ(refused.type(), ipc::ERR);
        EXPECT_EQ(palisor::testing::asmGroupName(palisor::testing::readFile(disks[0])), "DATA_R1");
        expectNoConfigFile();

        // The request type is right but the packed message is of another type, which the proxy has
        // to notice when it unpacks it.
        const ipc::Response wrong = bridge.ask(accountRequest(ipc::ORACLE_RENAME_DG, oracle::Instance()));
        EXPECT_EQ(wrong.error_string(), "unexpected message in GetOracleMetaHandler");
    });
}

TEST(OraBridgeRestoreTest, MountAndUmountOfDiskGroups)
{
    withRootBridge([](OracleHost& host, Bridge& bridge) {
        // append returns a reference to the new element, so the name goes straight into it. OLD
        // stands for a group that is mounted before the request, and the log has to list it.
        host.update([](Json::Value& state) {
            state["parameters"]["instance_type"] = "ASM";
            state["asm_diskgroups"].append(Json::Value(Json::objectValue))["name"] = "OLD";
        });
        // The keys are the groups' former names with a plus sign, the values their new names. The
        // statements use the values: the entry from +DATA to DATA_R1 leads to a mount of DATA_R1.
        ipc::MountASMRequest mount;
        (*mount.mutable_dg_map())["+DATA"] = "DATA_R1";
        (*mount.mutable_dg_map())["+FRA"] = "FRA_R1";
        const ipc::Response mounted = bridge.ask(accountRequest(ipc::ORACLE_MOUNT_ASM, mount));
        ASSERT_EQ(mounted.type(), ipc::OK) << mounted.error_string();
        EXPECT_TRUE(host.ran("ALTER DISKGROUP DATA_R1 MOUNT"));
        EXPECT_TRUE(host.ran("ALTER DISKGROUP FRA_R1 MOUNT"));
        EXPECT_NE(host.log().find("current dg: [OLD]"), std::string::npos);

        // A group mounted already is an Oracle error that ends the request.
        const ipc::Response again = bridge.ask(accountRequest(ipc::ORACLE_MOUNT_ASM, mount));
        EXPECT_EQ(again.type(), ipc::ERR_ORACLE);

        // DATA_R1 was mounted by the first request, ARCH_R1 by none, so one request covers both
        // branches of the dismount.
        ipc::MountASMRequest umount;
        (*umount.mutable_dg_map())["+DATA"] = "DATA_R1";
        (*umount.mutable_dg_map())["+ARCH"] = "ARCH_R1";
        const ipc::Response dismounted = bridge.ask(accountRequest(ipc::ORACLE_UMOUNT_ASM, umount));
        ASSERT_EQ(dismounted.type(), ipc::OK) << dismounted.error_string();
        EXPECT_TRUE(host.ran("ALTER DISKGROUP DATA_R1 DISMOUNT"));
        // The group that was not mounted is not dismounted, yet its registration is removed as well.
        EXPECT_FALSE(host.ran("ALTER DISKGROUP ARCH_R1 DISMOUNT"));
        const Json::Value state = host.state().read();
        Texts calls;
        for (const auto& call : state["srvctl_calls"]) {
            calls.push_back(call.asString());
        }
        // The groups come from a protobuf map, which promises no order of iteration, so the calls
        // are sorted before they are compared.
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls,
                  (Texts{"remove diskgroup -diskgroup ARCH_R1 -force", "remove diskgroup -diskgroup DATA_R1 -force"}));
    });
}

// A backed-up database whose recorded files live on a volume of their own, with copies in a mounted backup.
struct BackedUpFiles {
    explicit BackedUpFiles(const OracleHost& host) : recorded(std::string(kRecordedVolume) + "/ORCL")
    {
        fs::create_directories(copies);
        for (const char* name : {"system01.dbf", "redo01.log", "control01.ctl", "temp01.dbf"}) {
            std::ofstream(copies + "/" + name) << "copy of " << name;
        }
        instance.add_data_file()->set_path(recorded + "/system01.dbf");
        instance.add_redo_log()->set_path(recorded + "/redo01.log");
        instance.add_control_file()->set_path(recorded + "/control01.ctl");
        instance.add_temp_file()->set_path(recorded + "/temp01.dbf");
        // A copy: what sized() and the test cases change later in `recover` leaves `instance` as
        // it was built.
        recover.mutable_instance()->CopyFrom(instance);
        (*recover.mutable_mount_map())[kRecordedVolume] = backup.path();
        (*recover.mutable_mount_map())[host.home.path() + "/dbs"] = passwords.path();
    }

    // Sizes that add up to `total` for the files the space check counts.
    void sized(std::uint64_t total, std::uint64_t temp)
    {
        // The three counted sizes are total - 2, 1 and 1: for a total of 1000 that is 998 + 1 + 1.
        // The total has to be at least 2, as the unsigned subtraction would wrap around below
        // that.
        auto* files = recover.mutable_instance();
        files->mutable_data_file(0)->set_size(total - 2);
        files->mutable_redo_log(0)->set_size(1);
        files->mutable_control_file(0)->set_size(1);
        files->mutable_temp_file(0)->set_size(temp);
    }

    std::string recorded;
    // Has to stay declared before `copies`, whose initialiser uses it; members are initialised in
    // the order of their declaration.
    palisor::testing::TempDir backup;
    // Stays empty, so the check finds no copy of a password file; the test expects a warning for
    // that, not a refusal.
    palisor::testing::TempDir passwords;
    // The mount map puts `backup` in the place of the recorded volume:
    // /srv/palisor-u01/ORCL/redo01.log has its copy at ORCL/redo01.log below `backup`.
    const std::string copies = backup / "ORCL";
    oracle::Instance instance;
    ipc::OracleRecoverDatabaseRequest recover;
};

TEST(OraBridgeRestoreTest, PreCheckPreparesTheTargetsAndRefusesWhatCannotSucceed)
{
    withRootBridge(
        [](OracleHost& host, Bridge& bridge) {
            BackedUpFiles files(host);
            const std::uint64_t free = KSTUtils::getVolumeFreeSpace(kRecordedVolume);
            // The rows share one `files` object and build on each other, so their order matters.
            // The ASM row leaves is_asm set, which keeps its doubled sizes from stopping the later
            // rows at the space check. The second row is the boundary: files that need exactly the
            // free bytes are refused, so there has to be more room than they take.
            const struct {
                const char* name;
                std::function<void()> change;
                std::string error;
            } cases[] = {
                {"room to spare, temp files not counted", [&] { files.sized(free - 4096, free * 2); }, ""},
                {"exactly the room there is", [&] { files.sized(free, 0); }, "Available Space is not enough"},
                {"ASM: no space check",
                 [&] {
                     files.sized(free * 2, 0);
                     files.recover.mutable_instance()->set_is_asm(true);
                 },
                 ""},
                {"a blank between date and time", [&] { files.recover.set_until_time("2026-12-18 09:00:00"); },
                 "invalid time format: [2026-12-18 09:00:00]"},
                {"no nid in the home",
                 [&] {
                     // Takes back the time set by the row before, which leaves the missing nid as
                     // the one thing to refuse.
                     files.recover.clear_until_time();
                     fs::remove(host.home / "bin/nid");
                 },
                 "Oracle home[" + host.home.path() + "] Not found oracle binary nid/orapwd/rman"},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name);
                c.change();
                const ipc::Response response = bridge.ask(accountRequest(ipc::ORACLE_RECOVER_PRE_CHECK, files.recover));
                if (c.error.empty()) {
                    EXPECT_EQ(response.type(), ipc::OK) << response.error_string();
                } else {
                    EXPECT_EQ(response.type(), ipc::ERR);
                    EXPECT_EQ(response.error_string(), c.error);
                }
            }
            // The targets' directory was made; the copies are the Oracle home owner's, 0750.
            EXPECT_TRUE(fs::is_directory(files.recorded));
            struct stat st {};
            ASSERT_EQ(::stat((files.copies + "/system01.dbf").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kOracleUid);
            // The mask drops the file type and keeps the permission bits with setuid, setgid and
            // sticky, so none of those three may be set either.
            EXPECT_EQ(st.st_mode & 07777, 0750u);
            // No password file copy in the backup: only a warning.
            EXPECT_NE(host.log().find("check backup pwd path failed, "), std::string::npos);
        },
        {kRecordedVolume});
}

TEST(OraBridgeRestoreTest, PreCheckRefusesALinkAmongTheCopies)
{
    withRootBridge(
        [](OracleHost& host, Bridge& bridge) {
            BackedUpFiles files(host);
            // Lies in the backup but outside the ORCL copies, and belongs to root because the test
            // creates it. A change of owner that followed the link would show on it.
            const std::string victim = files.backup / "victim";
            std::ofstream(victim) << "not the database's";
            // The real copy has to go first, as a link cannot be created under a name that exists.
            fs::remove(files.copies + "/redo01.log");
            fs::create_symlink(victim, files.copies + "/redo01.log");
            const ipc::Response response = bridge.ask(accountRequest(ipc::ORACLE_RECOVER_PRE_CHECK, files.recover));
            EXPECT_EQ(response.type(), ipc::ERR);
            struct stat st {};
            // Asks for the victim by its own path, not through the link. Owner 0 means that the
            // refused check did not pass it on to the Oracle owner.
            ASSERT_EQ(::stat(victim.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
        },
        {kRecordedVolume});
}

} // namespace
