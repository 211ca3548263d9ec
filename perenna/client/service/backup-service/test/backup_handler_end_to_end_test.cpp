// A backup event run by the backup handler from the running task's start to the finish report, for real: an ext4
// volume on a presented host of loop-device disks, the real `snaptool` with the stand-in driver plug-in in live
// mode, the real PalisorProxy child writing into the stateful loopback backup server, and the management service's
// REST stand-in. The stored image is read back with the agent library's restorer. Not in the threaded list: the
// sanitizer cannot see gRPC's own synchronisation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <agent-backup-utils/platform/linux/snapshot-driver.h>

#include "event-handlers/backup/backup_handler.h"
#include "helper/image_helper.h"
#include "jobqueue.pb.h"
#include "orvik/logger.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/command.h"
#include "palisor/testing/disk_host.h"
#include "palisor/testing/fake_bin.h"
#include "palisor/testing/fake_snapshot_driver.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/sender.h"
#include "platform/linux/paths-impl.h"
#include "platform/paths.h"
#include "support/stream_appliance.h"
#include "system-db/backup_restore_event_list.h"
#include "system-db/system_db.h"
#include "system-db/system_db_store.h"
#include "utility/backup_data_manager.h"
#include "utility/key_store_manager.h"
#include "utility/stream_helper_holder.h"

namespace fs = std::filesystem;

namespace {

using Rest = palisor::testing::LoopbackManagementRest;
using service_test::MiB;
constexpr const char* kDriverDirectory = "/opt/Zelmora/Palisor/lib";
constexpr const char* kTaskUuid = "plan-task-1";
constexpr uint64_t kDeviceId = 4242;
constexpr uint64_t kRunningTaskId = 31;
constexpr uint64_t kDiskSize = 64 * MiB;

const std::string kWaitJobMethod = "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/WaitJobUntil";
namespace JobQueue = DedupEngine::Grpc::Backup::JobQueue;

palisor::testing::Outcome jobQueued(JobQueue::JobStatus status)
{
    JobQueue::WaitJobUntil::Response response;
    response.mutable_progress()->set_status(status);
    if (status == JobQueue::Waiting) {
        response.mutable_progress()->set_waiting_reason(JobQueue::MaxConcurrent);
    }
    response.set_action("backup");
    response.set_token(service_test::StreamToken);
    return palisor::testing::Outcome::reply(response);
}
palisor::testing::Outcome jobRunning()
{
    return jobQueued(JobQueue::Running);
}

class InstalledPaths : public PathsImpl {
public:
    InstalledPaths(std::string install, std::string data) : _install(std::move(install)), _data(std::move(data)) {}
    std::string getInstallDir() const override { return _install; }
    std::string getDataDir() const override { return _data; }

private:
    std::string _install;
    std::string _data;
};

// The management server and the appliance answer on one address in the field; here the REST stand-in and the
// backup server listen apart, so every HTTP request goes to the REST stand-in while the stream's login still finds
// the backup server through the service address.
class ToManagementRest : public Vyre::Http::RequestServicePlugin {
public:
    explicit ToManagementRest(std::string address) : _address(std::move(address)) {}
    int beforeRequest(Vyre::Http::Request& request) override
    {
        request.baseUrl = _address;
        return 0;
    }

private:
    std::string _address;
};

Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

Rest::Answer data(const std::string& text)
{
    Json::Value answer;
    answer["data"] = parse(text);
    return Rest::json(answer);
}

// The certificate as the management server hands it out: the PEM body without its armour lines.
std::string certificateBody(const std::string& pem)
{
    std::string body;
    for (const std::string& line : palisor::testing::splitLines(pem)) {
        if (line.rfind("-----", 0) != 0) {
            body += line + "\n";
        }
    }
    while (!body.empty() && body.back() == '\n') {
        body.pop_back();
    }
    return body;
}

// The build tree, where the agent library starts its worker from and the worker finds its libraries: a detached
// copy of its mount, taken before the host is presented and attached at its own path there (over a scratch file
// system, not the backed-up volume).
class BuildTree {
public:
    BuildTree()
        : _path(fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path().parent_path().parent_path()),
          _tree(::open_tree(AT_FDCWD, _path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE))
    {
        EXPECT_GE(_tree, 0) << _path << ": " << std::strerror(errno);
    }
    ~BuildTree() { ::close(_tree); }
    BuildTree(const BuildTree&) = delete;
    BuildTree& operator=(const BuildTree&) = delete;

    // Where the host is presented.
    void show() const
    {
        const fs::path top = fs::path("/") / *_path.relative_path().begin();
        fs::create_directories(top);
        ASSERT_EQ(::mount("build", top.c_str(), "tmpfs", 0, "mode=0755"), 0) << top;
        fs::create_directories(_path);
        ASSERT_EQ(::move_mount(_tree, "", AT_FDCWD, _path.c_str(), MOVE_MOUNT_F_EMPTY_PATH), 0)
            << _path << ": " << std::strerror(errno);
    }

private:
    fs::path _path;
    int _tree;
};

class BackupEndToEnd : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for loop devices and private mount namespaces";
        }
        tools.answer("vgs", 5);
        tools.answer("lsmod", 0, "Module                  Size  Used by\nfakesnap               16384  0\n");
        layDisk();
        fs::create_directories(install + "/bin");
        fs::create_directories(dataDir + "/log");
        fs::copy_file(SNAPTOOL_BIN, install + "/bin/snaptool");
    }

    // One unpartitioned disk holding the root file system.
    virtual void layDisk()
    {
        host.addDisk("sda", kDiskSize);
        host.format("sda", {"mkfs.ext4", "-q", "-F"});
        host.mountAt("sda", "/", "ext4");
    }

    // Runs `body` on the presented host with the driver, the appliance, the management stand-in and the stores.
    void onHost(const std::function<void(service_test::Appliance&, Rest&)>& body)
    {
        palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor", DedupAgent::Worker::SZ_SOCKET_DIR}, [&] {
            ASSERT_EQ(::chmod(DedupAgent::Worker::SZ_SOCKET_DIR, 0700), 0);
            palisor::testing::FakeSnapshotDriver driver(kDriverDirectory);
            driver.writeDriverInfo();
            driver.set("mode", "live");
            const BuildTree build;
            host.run([&] {
                build.show();
                Paths::instance().setImpl(new InstalledPaths(install, dataDir));
                ASSERT_EQ(SystemDB::initialize(dataDir + "/system.db"), 0);
                BackupDataManager::getInstance().reset();
                service_test::Appliance appliance;
                Rest rest;
                serveManagement(rest, appliance);
                connect(rest, appliance);
                auto& snapshotDriver = agentbackuputils::SnapshotDriver::getInstance();
                ASSERT_EQ(snapshotDriver.initialize({}, nullptr), 0);
                snapshotDriver.startCheckingDriver("", "");
                while (!snapshotDriver.isDriverChecked()) {
                    std::this_thread::yield();
                }
                body(appliance, rest);
                agentbackuputils::SnapshotDriver::getInstance().deInitilize();
                StreamHelperHolder::instance().reset();
                Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
                SystemDB::deinitialize();
                Paths::instance().setImpl(nullptr);
            });
        });
    }

    static void serveManagement(Rest& rest, service_test::Appliance& appliance)
    {
        rest.setStanding("POST", "/agent-backup/v1/backup/start",
                         data(R"({"running_task_id":31,"version_uuid":"version-1","result_uuid":"result-1"})"));
        rest.setStanding("GET", "/agent-backup/v1/backup/base-object", data(R"({"base_objects":{}})"));
        Json::Value certificate;
        certificate["data"]["certificate"] = certificateBody(appliance.certificate());
        rest.setStanding("GET", "/agent-backup/v1/certificate", Rest::json(certificate));
        for (const char* path : {"/agent-backup/v2/agent/device-spec", "/agent-backup/v1/device/4242/progress",
                                 "/agent-backup/v1/device/0/progress"}) {
            rest.setStanding("POST", path, Rest::json(Json::Value(Json::objectValue)));
        }
        for (const char* path : {"/agent-backup/v1/agent/snapshot-time", "/agent-backup/v1/agent/target-object"}) {
            rest.setStanding("PATCH", path, Rest::json(Json::Value(Json::objectValue)));
        }
        rest.setStanding("POST", "/agent-backup/v1/backup/finish", data(R"({"backup_status":2})"));
    }

    static void connect(Rest& rest, service_test::Appliance& appliance)
    {
        // The service's own store over the system database, in place of the appliance's in-memory one.
        Cache::KVService::getInstance().init(new Cache::SystemDBStore);
        Cache::KVService::getInstance().set("device_uuid", "dev-1");
        CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
        CredentialStoreService::instance().set(CacheKey::AccessToken, service_test::DeviceToken);
        CredentialStoreService::instance().set(CacheKey::PrivateKey, service_test::PrivateKey);
        KeyStoreManager::getInstance().resetKeyStore();
        auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
        sender->setCaFile(rest.caFile());
        auto service = Vyre::createRequestService(sender, 0);
        service->addPlugin(std::make_shared<ToManagementRest>("127.0.0.1:" + std::to_string(rest.port())));
        const std::string backupServer = "127.0.0.1:" + std::to_string(appliance.server().port());
        Vyre::ApiService::instance().init(std::move(service), ServiceUrls{backupServer, backupServer, backupServer});
        ConnectionInfo connection;
        connection.device_id = kDeviceId;
        connection.main_account_id = service_test::Account;
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, ProxyInfo()), 0);
    }

    // A manual backup of the whole disk, queued and taken as the worker takes it; the server's running task
    // already carries the stream token.
    static BackupRestoreEvent queuedBackup()
    {
        BackupRestoreEvent event;
        event.event_type = EVENT_TYPE_BACKUP;
        event.task_uuid = kTaskUuid;
        event.main_account_id = service_test::Account;
        event.trigger_type = 0;
        event.dedup_token_status = 1;
        event.dedup_stream_token = service_test::StreamToken;
        event.using_dedup_resume = true;
        BackupPlanTask task;
        task.uuid = kTaskUuid;
        task.source_type = 1;
        event.plan.uuid = "plan-1";
        event.plan.tasks[kTaskUuid] = task;
        BackupRestoreEventList::getInstance().clearAllEvents();
        BackupRestoreEventList::getInstance().addEvent(event);
        BackupRestoreEvent taken;
        EXPECT_TRUE(BackupRestoreEventList::getInstance().popNextEvent(taken));
        return taken;
    }

    // The stored image read back equals, interval by interval, the snapshot of each volume and the disk's own
    // bytes around them, and its intervals tile the image once.
    void expectRestoresTheSnapshot(service_test::Appliance& appliance, const SnapshotInfo& snapshot,
                                   const std::vector<uint64_t>& sequenceIds)
    {
        ASSERT_FALSE(snapshot.device_spec.images.empty());
        const std::string restored = appliance.restored(snapshot.device_spec.images[0].image_name, sequenceIds);
        const std::string disk = palisor::testing::readFile("/dev/sda");
        ASSERT_EQ(restored.size(), disk.size());
        uint64_t covered = 0;
        for (const DiskInterval& interval : snapshot.disk_images[0].intervals) {
            SCOPED_TRACE(interval.path + " type " + std::to_string(interval.type));
            EXPECT_EQ(interval.destination_start, covered) << "intervals tile the image in order";
            covered = interval.destination_end;
            const std::string source = interval.type == 1
                                           ? palisor::testing::readFile(std::string(kDriverDirectory) + "/images/" +
                                                                        interval.snapshot_id + ".img")
                                           : disk;
            const uint64_t length = interval.source_end - interval.source_start;
            ASSERT_LE(interval.source_end, source.size());
            EXPECT_TRUE(restored.compare(interval.destination_start, length, source, interval.source_start, length) ==
                        0)
                << "bytes differ in [" << interval.destination_start << ", " << interval.destination_end << ")";
        }
        EXPECT_EQ(covered, disk.size());
    }

    static std::vector<BackupRestoreEvent> storedEvents()
    {
        std::vector<BackupRestoreEvent> events;
        EXPECT_EQ(SystemDB::getBackupRestoreEventList(events), 0);
        return events;
    }

    // Host tools: no volume groups, and the driver's module shows as loaded.
    palisor::testing::FakeBin tools{{"vgs", "pvs", "lvs", "vgcfgbackup", "lsmod"}};
    palisor::testing::DiskHost host;
    const std::string install = dir / "install";
    const std::string dataDir = dir / "data";
};

// The root file system on the one partition of a GPT disk: the disk image is the table's head, the volume and the
// rest of the disk up to the backup table.
class PartitionedDiskBackupEndToEnd : public BackupEndToEnd {
protected:
    void layDisk() override
    {
        host.addDisk("sda", kDiskSize, "label: gpt\n,40M,L\n");
        host.format("sda1", {"mkfs.ext4", "-q", "-F"});
        host.mountAt("sda1", "/", "ext4");
    }
};

// The snapshot tool gives each interval of the disk its own image of the disk's size: the head, the volume, the
// unused rest and the backup table. Between them they tile [0, size) once, and each image read back holds its
// interval's bytes and nothing else.
TEST_F(PartitionedDiskBackupEndToEnd, TheDiskImagesOfAPartitionedDiskTileTheWholeDiskOnce)
{
    onHost([&](service_test::Appliance& appliance, Rest&) {
        palisor::testing::runChecked(
            {"dd", "if=/dev/urandom", "of=/payload", "bs=1M", "count=6", "conv=fsync", "status=none"});
        const uint64_t sequenceId = appliance.service().lastCommitId();
        BackupRestoreEvent event = queuedBackup();
        ASSERT_EQ(BackupHandler().run(event), 0) << log();
        SnapshotInfo snapshot;
        ASSERT_EQ(SystemDB::getSnapshotByID(event.snapshot_id, snapshot), 0);
        EXPECT_EQ(snapshot.status, "complete");
        ASSERT_EQ(snapshot.disk_images.size(), snapshot.device_spec.images.size());
        EXPECT_GE(snapshot.disk_images.size(), 3u) << snapshot.toJson();
        const std::string disk = palisor::testing::readFile("/dev/sda");
        ASSERT_EQ(disk.size(), kDiskSize);
        uint64_t covered = 0;
        for (size_t i = 0; i < snapshot.disk_images.size(); ++i) {
            const DiskImage& image = snapshot.disk_images[i];
            SCOPED_TRACE(image.image_name);
            EXPECT_EQ(image.size, kDiskSize);
            ASSERT_EQ(image.intervals.size(), 1u);
            const DiskInterval& interval = image.intervals[0];
            EXPECT_EQ(interval.destination_start, covered) << "intervals tile the disk in order";
            covered = interval.destination_end;
            const std::string& stored = snapshot.device_spec.images[i].image_name;
            ASSERT_TRUE(stored.ends_with("/" + image.image_name)) << stored;
            const std::string restored = appliance.restored(stored, {sequenceId});
            ASSERT_EQ(restored.size(), kDiskSize);
            const std::string source = interval.type == 1
                                           ? palisor::testing::readFile(std::string(kDriverDirectory) + "/images/" +
                                                                        interval.snapshot_id + ".img")
                                           : disk;
            // Ranges copied to files at snapshot time are the disk's own bytes there.
            const uint64_t from = interval.type == 1 ? interval.source_start : interval.disk_start;
            const uint64_t length = interval.source_end - interval.source_start;
            ASSERT_LE(from + length, source.size());
            EXPECT_TRUE(restored.compare(interval.destination_start, length, source, from, length) == 0)
                << "bytes differ in [" << interval.destination_start << ", " << interval.destination_end << ")";
            std::string outside = restored;
            outside.replace(interval.destination_start, length, length, '\0');
            EXPECT_EQ(outside.find_first_not_of('\0'), std::string::npos) << "only the interval holds data";
        }
        EXPECT_EQ(covered, kDiskSize);
    });
}

TEST_F(BackupEndToEnd, AFullBackupIsReportedCompleteAndItsImageRestoresTheDisk)
{
    onHost([&](service_test::Appliance& appliance, Rest& rest) {
        palisor::testing::runChecked(
            {"dd", "if=/dev/urandom", "of=/payload", "bs=1M", "count=6", "conv=fsync", "status=none"});
        const uint64_t sequenceId = appliance.service().lastCommitId();
        BackupRestoreEvent event = queuedBackup();
        const int result = BackupHandler().run(event);
        ASSERT_EQ(result, 0) << log();

        const auto finishes = rest.requestsTo("POST", "/agent-backup/v1/backup/finish");
        ASSERT_EQ(finishes.size(), 1u);
        EXPECT_EQ(parse(finishes[0].body)["client_status"], 2) << log();
        SnapshotInfo snapshot;
        ASSERT_EQ(SystemDB::getSnapshotByID(event.snapshot_id, snapshot), 0);
        EXPECT_EQ(snapshot.status, "complete");
        bool resumeLeft = true;
        ASSERT_EQ(SystemDB::hasResumeInfo(resumeLeft, kRunningTaskId), 0);
        EXPECT_FALSE(resumeLeft);
        EXPECT_EQ(event.running_task_id, kRunningTaskId);
        // As the worker does with a result of 0.
        BackupRestoreEventList::getInstance().removeEvent(event);
        EXPECT_TRUE(storedEvents().empty());
        ASSERT_EQ(snapshot.disk_images.size(), 1u) << snapshot.toJson();
        expectRestoresTheSnapshot(appliance, snapshot, {sequenceId});
    });
}

} // namespace

TEST_F(BackupEndToEnd, AnIncrementalBackupSendsOnlyTheChangedBlocksOnTopOfTheFirst)
{
    onHost([&](service_test::Appliance& appliance, Rest& rest) {
        palisor::testing::runChecked(
            {"dd", "if=/dev/urandom", "of=/payload", "bs=1M", "count=8", "conv=fsync", "status=none"});
        const uint64_t beforeFirst = appliance.service().lastCommitId();
        BackupRestoreEvent first = queuedBackup();
        ASSERT_EQ(BackupHandler().run(first), 0) << log();
        SnapshotInfo full;
        ASSERT_EQ(SystemDB::getSnapshotByID(first.snapshot_id, full), 0);
        const std::string fullPath = full.device_spec.images.at(0).image_name;

        palisor::testing::runChecked(
            {"dd", "if=/dev/urandom", "of=/changed", "bs=1M", "count=1", "conv=fsync", "status=none"});
        // The server's next running task builds on the first version.
        rest.script("POST", "/agent-backup/v1/backup/start",
                    {data(R"({"running_task_id":32,"version_uuid":"version-2","result_uuid":"result-2"})")});
        Json::Value base;
        base["base_objects"][fullPath]["object_id"] = 1;
        base["base_objects"][fullPath]["target_version_uuid"] = "version-1";
        base["base_objects"][fullPath]["object_uuid"] = fullPath;
        Json::Value answer;
        answer["data"] = base;
        rest.script("GET", "/agent-backup/v1/backup/base-object", {Rest::json(answer)});
        const uint64_t beforeSecond = appliance.service().lastCommitId();
        BackupRestoreEvent second = queuedBackup();
        ASSERT_EQ(BackupHandler().run(second), 0) << log();

        SnapshotInfo incremental;
        ASSERT_EQ(SystemDB::getSnapshotByID(second.snapshot_id, incremental), 0);
        EXPECT_EQ(incremental.status, "complete");
        const std::string incrementalPath = incremental.device_spec.images.at(0).image_name;
        const auto fullFile = appliance.service().file(fullPath);
        const auto incrementalFile = appliance.service().file(incrementalPath);
        ASSERT_TRUE(fullFile && incrementalFile) << fullPath << " " << incrementalPath;
        EXPECT_EQ(incrementalFile->referencePath, fullPath);
        EXPECT_GT(incrementalFile->fingerprints.size(), 0u);
        EXPECT_LT(incrementalFile->fingerprints.size() * 3, fullFile->fingerprints.size())
            << "the second version writes only what changed";
        expectRestoresTheSnapshot(appliance, incremental, {beforeFirst, beforeSecond});
    });
}

TEST_F(BackupEndToEnd, AServiceStopMidPipelineSuspendsTheStreamAndTheNextRunResumesIt)
{
    onHost([&](service_test::Appliance& appliance, Rest& rest) {
        palisor::testing::runChecked(
            {"dd", "if=/dev/urandom", "of=/payload", "bs=1M", "count=8", "conv=fsync", "status=none"});
        const uint64_t before = appliance.service().lastCommitId();
        // The service is asked to stop while the upload waits for its first progress report.
        constexpr const char* kProgress = "/agent-backup/v1/device/4242/progress";
        Rest::Answer slow = Rest::json(Json::Value(Json::objectValue));
        slow.delay = std::chrono::milliseconds(500);
        rest.script("POST", kProgress, {slow});
        std::thread stopper([&] {
            rest.waitForRequests(1);
            while (rest.requestsTo("POST", kProgress).empty()) {
                std::this_thread::yield();
            }
            BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
        });
        BackupRestoreEvent event = queuedBackup();
        const int stopped = BackupHandler().run(event);
        stopper.join();
        EXPECT_EQ(stopped, 3) << log();
        EXPECT_EQ(event.abort_reason, kStopReasonServiceStop);
        bool resumeKept = false;
        ASSERT_EQ(SystemDB::hasResumeInfo(resumeKept, kRunningTaskId), 0);
        EXPECT_TRUE(resumeKept);
        // The service stops: the held stream goes, closed as suspended.
        StreamHelperHolder::instance().reset();
        EXPECT_TRUE(appliance.service().streamSuspended());

        // It starts again; the server's job queue runs the resumed stream at once.
        appliance.server().setStanding(kWaitJobMethod, jobRunning());
        BackupDataManager::getInstance().setStopRequested(false, 0);
        const size_t logBefore = log().size();
        EXPECT_EQ(BackupHandler().run(event), 0) << log().substr(logBefore);
        const std::string resumed = log().substr(logBefore);
        EXPECT_NE(resumed.find(".-remapSnapshot done"), std::string::npos) << "the same snapshot goes on";
        EXPECT_NE(resumed.find("resume task ready"), std::string::npos);
        // Opened for a deduplication resume: the interrupted file itself, not a next one.
        EXPECT_NE(resumed.find("resume file path "), std::string::npos) << resumed;
        EXPECT_EQ(resumed.find("create new file path "), std::string::npos) << resumed;
        SnapshotInfo snapshot;
        ASSERT_EQ(SystemDB::getSnapshotByID(event.snapshot_id, snapshot), 0);
        EXPECT_EQ(snapshot.status, "complete");
        EXPECT_FALSE(appliance.service().streamSuspended());
        expectRestoresTheSnapshot(appliance, snapshot, {before});
    });
}

TEST_F(BackupEndToEnd, AStopWhileTheResumedStreamWaitsInTheServersQueueEndsTheStreamJobWithSix)
{
    onHost([&](service_test::Appliance& appliance, Rest& rest) {
        // A first run stopped mid-pipeline leaves a suspended stream.
        constexpr const char* kProgress = "/agent-backup/v1/device/4242/progress";
        Rest::Answer slow = Rest::json(Json::Value(Json::objectValue));
        slow.delay = std::chrono::milliseconds(500);
        rest.script("POST", kProgress, {slow});
        std::thread stopper([&] {
            while (rest.requestsTo("POST", kProgress).empty()) {
                std::this_thread::yield();
            }
            BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
        });
        BackupRestoreEvent event = queuedBackup();
        ASSERT_EQ(BackupHandler().run(event), 3) << log();
        stopper.join();
        StreamHelperHolder::instance().reset();
        BackupDataManager::getInstance().setStopRequested(false, 0);

        // The next run's stream waits in the server's job queue, which never runs it, until the service stops.
        appliance.server().setStanding(kWaitJobMethod, jobQueued(JobQueue::Waiting));
        std::thread secondStopper([&] {
            while (appliance.server().callsOf(kWaitJobMethod).empty()) {
                std::this_thread::yield();
            }
            BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
        });
        const size_t logBefore = log().size();
        {
            // The queue's waits pass at once; each pass of the wait is the server's time-out of 1000 seconds.
            const palisor::testing::SleepRecorder<&orvik::setSleepHook> sleeps;
            EXPECT_EQ(BackupHandler().run(event), 3);
        }
        secondStopper.join();
        const std::string waited = log().substr(logBefore);
        EXPECT_NE(waited.find("StopConditionMet, stop backup procedure"), std::string::npos) << waited;
        EXPECT_EQ(waited.find("Start to upload snapshot"), std::string::npos) << "the pipeline never ran";
        EXPECT_TRUE(rest.requestsTo("POST", "/agent-backup/v1/backup/finish").empty());
    });
}
