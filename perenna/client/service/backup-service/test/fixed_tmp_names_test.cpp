// The fixed names the product uses in /tmp, each taken by another local user before the code that uses it runs: a
// folder, a link, a file or a fifo of theirs. Root never follows their link, never writes into or removes what they
// made, and never gives up for good: a name the product owns is taken back (what they made moved aside whole) and the
// work goes on; a name it only reads or connects to is refused as it is, and the work goes on without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <agent-backup-utils/platform/linux/fs/ext.h>

#include "orvik/dir_util.h"
#include "orvik/env_settings.h"
#include "orvik/scoped_resource/scoped_shm.h"
#include "orvik/socket/socket_client.h"
#include "palisor/testing/command.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/domain_ipc.h"
#include "support/oracle_service_host.h"
#include "support/stream_appliance.h"
#include "support/worker_repository.h"
#include "zelmdedup-agent/backup/backup_task.h"
#include "zelmdedup-agent/backup/dedup_file.h"
#include "zelmdedup-agent/backup/stream_action.h"
#include "zelmdedup-agent/worker/socket_dir.h"
#include "zelmdedup-engine/deduplication/cache_index.h"
#include "zelmdedup-engine/worker/client.h"

namespace {

enum class Kind { Folder, Link, File, Fifo };

const char* nameOf(Kind kind)
{
    switch (kind) {
    case Kind::Folder:
        return "folder";
    case Kind::Link:
        return "link";
    case Kind::File:
        return "file";
    case Kind::Fifo:
        return "fifo";
    }
    return "";
}

// Root's own things another user's link may point at: a folder with a file (and a profiling flag) and a listener.
constexpr const char* kVictimDir = "/tmp/victim";
constexpr const char* kVictimFile = "/tmp/victim/kept";
constexpr const char* kVictimSocket = "/tmp/victim.sock";
constexpr const char* kProfileFlagName = "cache_index.profile";

struct Victims {
    Victims()
    {
        EXPECT_EQ(::mkdir(kVictimDir, 0755), 0);
        palisor::testing::writeFile(kVictimFile, "root's");
        palisor::testing::writeFile(std::string(kVictimDir) + "/" + kProfileFlagName, "");
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, kVictimSocket);
        EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 8), 0);
    }
    ~Victims() { ::close(listener); }
    Victims(const Victims&) = delete;
    Victims& operator=(const Victims&) = delete;

    void expectUntouched() const
    {
        EXPECT_EQ(palisor::testing::namesIn(kVictimDir), (std::vector<std::string>{kProfileFlagName, "kept"}));
        EXPECT_EQ(palisor::testing::readFile(kVictimFile), "root's");
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_LT(connection, 0) << "a connection reached the listener through their link";
        if (connection >= 0) {
            ::close(connection);
        }
    }

    int listener = -1;
};

// Another user's entry at `path`, made by them.
void plant(Kind kind, const std::string& path, const std::string& linkTarget)
{
    palisor::testing::runAsUnprivileged([&] {
        switch (kind) {
        case Kind::Folder:
            ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
            palisor::testing::writeFile(path + "/theirs", "theirs");
            break;
        case Kind::Link:
            ASSERT_EQ(::symlink(linkTarget.c_str(), path.c_str()), 0);
            break;
        case Kind::File:
            palisor::testing::writeFile(path, "theirs");
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
            break;
        case Kind::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
            break;
        }
    });
}

// Their entry at `where` is the one they made, as they made it.
void expectTheirs(Kind kind, const std::string& where, const std::string& linkTarget)
{
    struct stat st {};
    ASSERT_EQ(::lstat(where.c_str(), &st), 0) << where;
    EXPECT_EQ(st.st_uid, palisor::testing::kUnprivilegedId) << where;
    switch (kind) {
    case Kind::Folder:
        ASSERT_TRUE(S_ISDIR(st.st_mode)) << where;
        EXPECT_EQ(palisor::testing::namesIn(where), std::vector<std::string>{"theirs"});
        EXPECT_EQ(palisor::testing::readFile(where + "/theirs"), "theirs");
        break;
    case Kind::Link: {
        ASSERT_TRUE(S_ISLNK(st.st_mode)) << where;
        char target[256] = {};
        EXPECT_EQ(::readlink(where.c_str(), target, sizeof target - 1), static_cast<ssize_t>(linkTarget.size()));
        EXPECT_EQ(std::string(target), linkTarget);
        break;
    }
    case Kind::File:
        ASSERT_TRUE(S_ISREG(st.st_mode)) << where;
        EXPECT_EQ(palisor::testing::readFile(where), "theirs");
        break;
    case Kind::Fifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << where;
        break;
    }
}

// The names in /tmp of what another user made at `path` and what it was moved aside to.
std::vector<std::string> theirsAtOrAside(const std::string& path)
{
    std::vector<std::string> found;
    for (const std::string& name : palisor::testing::namesIn("/tmp")) {
        const std::string entry = "/tmp/" + name;
        struct stat st {};
        if ((entry == path || entry.rfind(path + ".taken-", 0) == 0) && ::lstat(entry.c_str(), &st) == 0 &&
            st.st_uid == palisor::testing::kUnprivilegedId) {
            found.push_back(entry);
        }
    }
    return found;
}

using Host = std::function<void(const std::function<void()>&)>;

void inPrivateTmp(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, body);
}

void onOracleHost(const std::function<void()>& body)
{
    oracle_service_test::onOracleServiceHost(body);
}

// A whole restore of a backed-up database through real Oracle proxy children: the proxy's socket, the temporary
// password file and the temporary parameter file are all used on the way.
void restoreADatabase()
{
    oracle_service_test::RestoreHost host;
    Json::Value in = host.request();
    const Json::Value result = oracle_service_test::RestoreHost::sysServer().recoverDatabase(in);
    EXPECT_FALSE(result.isMember("errors")) << result.toStyledString();
    EXPECT_EQ(host.home.state("ORCL")["status"].asString(), "OPEN");
}

void serveTheCommandSocket()
{
    DomainIpc::IpcServer server{std::chrono::milliseconds(300)};
    ASSERT_EQ(server.open(DomainIpc::kCommandSocketPath, 0666), 0);
    DomainIpc::IpcClient client;
    ASSERT_EQ(client.connect(DomainIpc::kCommandSocketPath), 0);
    ASSERT_EQ(client.send("{}"), 0);
    ASSERT_TRUE(server.isReady());
    const int fd = server.accept();
    std::string text;
    EXPECT_EQ(DomainIpc::IpcClient::recv(fd, text), 0);
    EXPECT_EQ(text, "{}");
    ::close(fd);
}

void shareMemory()
{
    const std::string name = "x";
    const orvik::ScopedSharedMem block(name, O_RDWR | O_CREAT, 0600, 64, PROT_READ | PROT_WRITE, MAP_SHARED, off_t{0});
    std::memcpy(block.get(), "shared", 6);
    const orvik::ScopedSharedMem other(name, O_RDWR, 0600, 64, PROT_READ | PROT_WRITE, MAP_SHARED, off_t{0});
    EXPECT_EQ(std::string(static_cast<const char*>(other.cget()), 6), "shared");
}

void prepareTheWorkersSocketFolder()
{
    EXPECT_EQ(DedupAgent::Worker::prepareSocketDir().str(), DedupAgent::Worker::SZ_SOCKET_DIR);
}

void passAParameterFile()
{
    Json::Value param;
    param["job"] = "backup";
    const auto [path, crc] = orvik::pushParam(param);
    EXPECT_EQ(orvik::pullParam(path, crc, true), param);
}

// Profiling stays off: no flag of theirs, nor one of root's reached through their link, switches it on.
void buildACacheIndex()
{
    const DedupEngine::CacheIndex index(737280, 1048576);
    EXPECT_FALSE(index.data().isProfiling());
}

// The token manager's client connects as it does for each token: never to what their entry leads to.
void askTheTokenManager()
{
    orvik::SocketClient client(orvik::getTarnTokenManagerSocketPath(), "");
    EXPECT_ANY_THROW(client.connect(orvik::ConvertEndian::ToNetwork));
}

// The file-system readers look a file up through a mount of the volume, made read-only at "/tmp" followed by the
// device's path when nobody has mounted it.
void lookAFileUpOnAnUnmountedVolume()
{
    const std::string files = "/tmp/volume-files";
    ASSERT_EQ(::mkdir(files.c_str(), 0755), 0);
    palisor::testing::writeFile(files + "/data", std::string(8192, 'x'));
    const std::string image = "/tmp/volume.img";
    palisor::testing::makeSparseFile(image, 64ull << 20);
    palisor::testing::runChecked({"mkfs.ext4", "-q", "-F", "-d", files, image});
    const palisor::testing::LoopDevice volume(image);
    agentbackuputils::ExtFileSystem reader;
    ASSERT_TRUE(reader.init(volume.path(), 0));
    EXPECT_FALSE(reader.getFileUsedDataBlockNumbers("/data").empty());
    EXPECT_TRUE(reader.destroy());
}

// The repository a backup's create-stream job makes before it opens the stream.
void createARepository()
{
    const palisor::testing::TempDir root;
    bool created = false;
    service_test::newHelper()->prepareRepository(root.path(), created);
    EXPECT_TRUE(created);
}

// A backup stream in a repository whose agent keeps its own bucket metadata, its worker killed in the middle of a file
// and the task resumed; /tmp was emptied since, as a restart of the host does. The worker that resumes the stream reads
// what the server holds beyond the last checkpoint through a folder of its account in the engine's tree there.
class InterruptedStream {
public:
    void host(const std::function<void()>& body)
    {
        inPrivateTmp([&] {
            palisor::testing::StatefulBackupService::Settings settings;
            settings.targetInfo.emplace("host", "h-1");
            agent_test::inWorkerRepository(
                false,
                [&](agent_test::WorkerRepository& repo) {
                    _repo = &repo;
                    interruptInTheMiddleOfTheFile();
                    if (::testing::Test::HasFatalFailure()) {
                        return;
                    }
                    std::filesystem::remove_all(kEngineTree);
                    body();
                    _repo = nullptr;
                },
                settings, DedupEngine::DedupSource::Agent);
        });
    }

    // A new worker resumes the stream, writes the rest of the file and checkpoints it.
    void resume()
    {
        const uint64_t committed = _repo->service.lastCommitId();
        StreamPtr stream = DedupAgent::Backup::createAndInitStream(orvik::Path(_repo->root), _repo->destination(),
                                                                   nullptr, kSingleStream);
        const pid_t worker = StreamAction::getProcessId(stream);
        {
            DedupFile file(stream, DedupFile::ResumeParams{orvik::Path(kFilePath), orvik::Path(), {}, {}, {}});
            writePiece(file, 1);
            file.close(DedupFile::EndParams{2 * kPieceBytes, ""});
            EXPECT_TRUE(file.waitClose(kNoLimit));
        }
        checkpoint(stream);
        stream.reset();
        EXPECT_TRUE(agent_test::workerEnded(worker));
        EXPECT_GT(_repo->service.lastCommitId(), committed) << "the resumed stream's checkpoint reached the server";
        const auto stored = _repo->service.file(kFilePath);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->eofSize, std::optional<int64_t>(2 * kPieceBytes));
    }

private:
    using DedupFile = DedupAgent::Backup::DedupFile;
    using StreamAction = DedupAgent::Backup::StreamAction;
    using StreamPtr = DedupAgent::Backup::StreamPtr;

    static constexpr const char* kEngineTree = "/tmp/perennial";
    static constexpr const char* kFilePath = "vm/disk.img";
    static constexpr uint64_t kPieceBytes = 2 * 1024 * 1024;
    static constexpr int64_t kNoLimit = DedupAgent::Worker::Client::NoLimit;
    static constexpr DedupAgent::StreamOperationMode kSingleStream{true, DedupAgent::BackupFileMode::Normal};

    // The n-th piece of the file, of bytes no other piece has.
    static void writePiece(DedupFile& file, uint32_t n)
    {
        const std::string bytes = service_test::patterned(kPieceBytes, n + 1);
        file.write(n * kPieceBytes, bytes.data(), bytes.size(), DedupEngine::Data, kNoLimit,
                   orvik::ChargeInfo::ByTransferSize);
    }

    static void checkpoint(const StreamPtr& stream)
    {
        StreamAction::checkpoint(stream);
        EXPECT_TRUE(StreamAction::waitCheckpoint(stream, kNoLimit).first);
    }

    // The first piece written and checkpointed, then the worker killed; the client resumes the task.
    void interruptInTheMiddleOfTheFile()
    {
        StreamPtr stream = DedupAgent::Backup::createAndInitStream(orvik::Path(_repo->root), _repo->destination(),
                                                                   nullptr, kSingleStream);
        const pid_t worker = StreamAction::getProcessId(stream);
        {
            DedupFile file(stream, DedupFile::BeginParams(orvik::Path(kFilePath), "Linux", orvik::Path(), {},
                                                          orvik::TargetInfo{"vm", "disk"}, {}, "chain-1"));
            writePiece(file, 0);
            checkpoint(stream);
            ASSERT_EQ(::kill(worker, SIGKILL), 0);
            ASSERT_TRUE(agent_test::workerEnded(worker));
        }
        stream.reset();
        // The waits for the server's resume request return at once.
        const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
        const auto task = DedupAgent::Backup::resumeTask(_repo->destination());
        ASSERT_TRUE(task->getInterruptedFile().has_value());
        ASSERT_EQ(task->getInterruptedFile()->offset, kPieceBytes);
    }

    agent_test::WorkerRepository* _repo = nullptr;
};

struct FixedName {
    std::string path;
    Host host;
    std::function<void()> use;
    // The product makes the name its own; else it only reads or connects to it.
    bool owned;
    std::string linkTarget;
};

TEST(FixedTmpNames, WhatAnotherUserPutAtANameIsNeverFollowedWrittenOrRemovedAndTheWorkGoesOn)
{
    const std::string flagFolder = orvik::Path(DedupEngine::CacheData::PROFILE_FLAG_PATH).dirname().str();
    InterruptedStream interrupted;
    const Host withAnInterruptedStream = [&](const std::function<void()>& body) { interrupted.host(body); };
    const FixedName names[] = {
        {DomainIpc::kCommandSocketPath, inPrivateTmp, serveTheCommandSocket, true, kVictimSocket},
        {"/tmp/Palisor-DataDase-ORACLE.sock", onOracleHost, restoreADatabase, true, kVictimSocket},
        {"/tmp/KRN_ORAPWD_FILE", onOracleHost, restoreADatabase, true, kVictimFile},
        {"/tmp/KRN_restore_pfile.restore", onOracleHost, restoreADatabase, true, kVictimFile},
        {orvik::ScopedSharedMem::SharemMemDirPath.str(), inPrivateTmp, shareMemory, true, kVictimDir},
        {DedupAgent::Worker::SZ_SOCKET_DIR, inPrivateTmp, prepareTheWorkersSocketFolder, true, kVictimDir},
        {orvik::getTmpParamRootPath().str(), inPrivateTmp, passAParameterFile, true, kVictimDir},
        {flagFolder, inPrivateTmp, buildACacheIndex, false, kVictimDir},
        {orvik::getTarnTokenManagerSocketPath().str(), inPrivateTmp, askTheTokenManager, false, kVictimSocket},
        {"/tmp/dev", inPrivateTmp, lookAFileUpOnAnUnmountedVolume, true, kVictimDir},
        {"/tmp/perennial", inPrivateTmp, createARepository, true, kVictimDir},
        {"/tmp/perennial", withAnInterruptedStream, [&] { interrupted.resume(); }, true, kVictimDir},
    };
    for (const FixedName& name : names) {
        for (const Kind kind : {Kind::Folder, Kind::Link, Kind::File, Kind::Fifo}) {
            SCOPED_TRACE(name.path + " taken as a " + nameOf(kind));
            name.host([&] {
                const Victims victims;
                plant(kind, name.path, name.linkTarget);
                name.use();
                victims.expectUntouched();
                const std::vector<std::string> theirs = theirsAtOrAside(name.path);
                ASSERT_EQ(theirs.size(), 1u) << "what they made, once";
                EXPECT_EQ(theirs[0] == name.path, !name.owned) << theirs[0];
                expectTheirs(kind, theirs[0], name.linkTarget);
            });
        }
    }
}

} // namespace
