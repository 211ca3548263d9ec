// A whole backup stream through the real worker program, driven as a stream drives it: the
// protocol client on the session's socket and the mapped write buffer; the file rebuilds from what
// the loopback backup server stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "orvik/scoped_resource/scoped_shm.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/temp_dir.h"
#include "support/agent_destination.h"
#include "support/running_proxy.h"
#include "support/shm_stream_writer.h"
#include "support/stream_session_client.h"

namespace {

using namespace DedupAgent::Worker;
using agent_test::ask;

constexpr uint64_t MiB = 1024 * 1024;

// One stream of `proxy`'s worker that writes the file `path` of `size` bytes with `write` and
// commits it; the worker ends with its last stream.
void streamOneFile(agent_test::RunningProxy& proxy, palisor::testing::LoopbackBackupServer& server,
                   palisor::testing::StatefulBackupService& service, const std::string& path, uint64_t size,
                   const std::function<void(Client&, char*)>& write)
{
    Client control;
    control.connect(proxy.controlPath);
    auto stream = std::make_unique<Client>();
    stream->connect(agent_test::createSession(control));
    EXPECT_EQ((ask<ResponseCmd::CheckConnectionAccept, RequestCmd::CheckConnectionAccept>(*stream,
                                                                                          CMD_CHECK_CONNECTION_ACCEPT)
                   .err),
              "");
    RequestCmd::OpenWorkerStream openStream;
    openStream.name = "stream";
    openStream.rootPath = proxy.root;
    openStream.authText = agent_test::krtDestination(server.port()).serialize();
    openStream.cryptoKey = agent_test::SessionDataKey;
    const auto opened = ask<ResponseCmd::OpenWorkerStream>(*stream, CMD_OPEN_WORKER_STREAM, openStream);
    ASSERT_EQ(opened.err, "");
    orvik::ScopedSharedMem shm(opened.shmName, O_RDWR, 0600, opened.shmSize, PROT_READ | PROT_WRITE, MAP_SHARED, 0);

    RequestCmd::Open open;
    open.file_path = path;
    ASSERT_EQ(ask<ResponseCmd::Open>(*stream, CMD_OPEN, open).err, "");
    write(*stream, static_cast<char*>(shm.get()));
    RequestCmd::Close close;
    close.fileSize = static_cast<int64_t>(size);
    ASSERT_EQ(ask<ResponseCmd::Close>(*stream, CMD_CLOSE, close).err, "");
    RequestCmd::CheckPoint checkpoint;
    checkpoint.rootPath = proxy.root;
    ASSERT_EQ(ask<ResponseCmd::CheckPoint>(*stream, CMD_CHECKPOINT, checkpoint).err, "");
    ASSERT_EQ(
        (ask<ResponseCmd::CloseWorkerStream, RequestCmd::CloseWorkerStream>(*stream, CMD_CLOSE_WORKER_STREAM).err), "");
    EXPECT_TRUE(palisor::testing::eventually([&] { return service.streamClosed(); }));

    // The last stream gone, the worker ends by itself.
    stream.reset();
    EXPECT_EQ(proxy.process.exitStatus(), 0);
}

// `image` backed up as one raw stream of an encrypting worker; it rebuilds byte for byte from what the server stored.
void backUpAndRebuild(const agent_test::SourceImage& image)
{
    palisor::testing::LoopbackBackupServer server;
    palisor::testing::StatefulBackupService service(server);
    palisor::testing::TempDir pool;
    agent_test::RunningProxy proxy(false, true);
    const uint64_t sequenceId = service.lastCommitId();
    streamOneFile(proxy, server, service, "vm/disk.img", image.size(), [&](Client& stream, char* shm) {
        agent_test::ShmStreamWriter(stream, shm).writeRaw(image, 0, image.size());
    });
    agent_test::expectRebuilt(service, server, pool.path(), "vm/disk.img", image, {sequenceId},
                              agent_test::SessionDataKey);
}

TEST(PalisorProxyStream, AWholeStreamThroughTheWorkerRebuildsByteExact)
{
    agent_test::inSocketNamespace([] { backUpAndRebuild(agent_test::mixedImage(13 * MiB, 5)); });
}

// Another local user took the shared memory's name while no worker ran: the next stream still goes through the
// shared memory, in the folder made again as root's own, and what they put there is moved aside whole.
TEST(PalisorProxyStream, AStreamRunsWhateverAnotherUserPutAtTheSharedMemoryName)
{
    const std::string shm = orvik::ScopedSharedMem::SharemMemDirPath.str();
    const struct {
        const char* name;
        std::function<void()> take;
    } cases[] = {
        {"folder",
         [&] {
             ASSERT_EQ(::mkdir(shm.c_str(), 0777), 0);
             palisor::testing::writeFile(shm + "/theirs", "kept");
         }},
        {"link to a folder", [&] { ASSERT_EQ(::symlink("/tmp/victim", shm.c_str()), 0); }},
        {"file", [&] { palisor::testing::writeFile(shm, "kept"); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
            ASSERT_EQ(::mkdir("/tmp/victim", 0755), 0);
            palisor::testing::runAsUnprivileged(entry.take);
            prepareSocketDir();
            backUpAndRebuild(agent_test::mixedImage(3 * MiB, 7));

            struct stat st {};
            ASSERT_EQ(::lstat(shm.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            EXPECT_EQ(palisor::testing::namesIn("/tmp/victim"), std::vector<std::string>{}) << "never followed";
            std::vector<std::string> aside;
            for (const std::string& name : palisor::testing::namesIn("/tmp")) {
                if (name.rfind("orvik_shm.", 0) == 0) {
                    aside.push_back("/tmp/" + name);
                }
            }
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(aside[0].rfind(shm + ".taken-", 0), 0u) << aside[0];
            ASSERT_EQ(::lstat(aside[0].c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, palisor::testing::kUnprivilegedId) << "theirs, untouched";
            if (!S_ISLNK(st.st_mode)) {
                EXPECT_EQ(palisor::testing::readFile(S_ISDIR(st.st_mode) ? aside[0] + "/theirs" : aside[0]), "kept");
            }
        });
    }
}

// Two copies of one source through copy workers on a copy repository that the first worker's
// start laid out: the second copy finds every chunk through the translation table, stores nothing
// new, and both files rebuild from the first copy's buckets.
TEST(PalisorProxyStream, ASecondCopyIsTranslatedAndStoresNothingNew)
{
    agent_test::inSocketNamespace([] {
        palisor::testing::LoopbackBackupServer server;
        palisor::testing::StatefulBackupService service(server);
        palisor::testing::TempDir pool;
        palisor::testing::TempDir copies;
        const std::string root = copies / "c1";
        ASSERT_TRUE(std::filesystem::create_directory(root));
        const agent_test::SourceImage image = agent_test::mixedImage(9 * MiB, 3);
        const auto copy = [&](const std::string& path) {
            agent_test::RunningProxy proxy(false, false, root);
            streamOneFile(proxy, server, service, path, image.size(), [&](Client& stream, char* shm) {
                agent_test::ShmStreamWriter(stream, shm).writeCopyBlocks(image);
            });
        };
        const uint64_t sequenceId = service.lastCommitId();
        copy("vm/first.img");
        const size_t uploads = server.dataChannel().streams().size();
        EXPECT_GT(uploads, 0u);
        copy("vm/second.img");
        EXPECT_EQ(server.dataChannel().streams().size(), uploads) << "the second copy stored chunks again";
        for (const char* path : {"vm/first.img", "vm/second.img"}) {
            SCOPED_TRACE(path);
            agent_test::expectRebuilt(service, server, pool.path(), path, image, {sequenceId}, std::nullopt);
        }
    });
}

} // namespace
