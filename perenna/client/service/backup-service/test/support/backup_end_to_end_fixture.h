// The presented host a backup runs on end to end: an ext4 volume on loop-device disks, the real `snaptool` with
// the stand-in driver plug-in in live mode, the real PalisorProxy child writing into the stateful loopback backup
// server, the management service's REST stand-in and the service's stores; and the check that a stored image
// restores the snapshot it was read from.
#pragma once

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

#include "build_tree.h"
#include "event-handlers/backup/backup_handler.h"
#include "helper/stream_helper_holder.h"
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
#include "queues/backup_restore_event_list.h"
#include "records/image_helper.h"
#include "state/backup_data_manager.h"
#include "stream_appliance.h"
#include "system-db/system_db.h"
#include "system-db/system_db_store.h"
#include "utility/key_store_manager.h"

namespace service_test {

namespace fs = std::filesystem;

using Rest = palisor::testing::LoopbackManagementRest;
constexpr const char* kDriverDirectory = "/opt/Zelmora/Palisor/lib";
constexpr const char* kTaskUuid = "plan-task-1";
constexpr uint64_t kDeviceId = 4242;
constexpr uint64_t kRunningTaskId = 31;
constexpr uint64_t kDiskSize = 64 * MiB;

const std::string kWaitJobMethod = "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/WaitJobUntil";
namespace JobQueue = DedupEngine::Grpc::Backup::JobQueue;

inline palisor::testing::Outcome jobQueued(JobQueue::JobStatus status)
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
inline palisor::testing::Outcome jobRunning()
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
// backup server listen apart, so every HTTP request to the service address goes to the REST stand-in while the
// stream's login still finds the backup server through it. A request to an address of its own (the data-plane
// connection test) keeps it.
class ToManagementRest : public Vyre::Http::RequestServicePlugin {
public:
    ToManagementRest(std::string service, std::string rest) : _service(std::move(service)), _rest(std::move(rest)) {}
    int beforeRequest(Vyre::Http::Request& request) override
    {
        if (request.baseUrl == _service) {
            request.baseUrl = _rest;
        }
        return 0;
    }

private:
    std::string _service;
    std::string _rest;
};

inline Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

inline Rest::Answer data(const std::string& text)
{
    Json::Value answer;
    answer["data"] = parse(text);
    return Rest::json(answer);
}

// The certificate as the management server hands it out: the PEM body without its armour lines.
inline std::string certificateBody(const std::string& pem)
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

class BackupEndToEndTest : public palisor::testing::CapturedLogTest<Logger> {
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
            driverPlugin = &driver;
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
            driverPlugin = nullptr;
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
        const std::string backupServer = "127.0.0.1:" + std::to_string(appliance.server().port());
        service->addPlugin(
            std::make_shared<ToManagementRest>(backupServer, "127.0.0.1:" + std::to_string(rest.port())));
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
    // The driver plug-in installed for the body of onHost.
    palisor::testing::FakeSnapshotDriver* driverPlugin = nullptr;
    const std::string install = dir / "install";
    const std::string dataDir = dir / "data";
};

} // namespace service_test
