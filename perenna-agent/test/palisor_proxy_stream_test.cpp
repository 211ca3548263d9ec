// A whole backup stream through the real worker program, driven as a stream drives it: the
// protocol client on the session's socket and the mapped write buffer; the file rebuilds from what
// the loopback backup server stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "orvik/scoped_resource/scoped_shm.h"
#include "palisor/testing/eventually.h"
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

TEST(PalisorProxyStream, AWholeStreamThroughTheWorkerRebuildsByteExact)
{
    agent_test::inSocketNamespace([] {
        palisor::testing::LoopbackBackupServer server;
        palisor::testing::StatefulBackupService service(server);
        palisor::testing::TempDir pool;
        agent_test::RunningProxy proxy(false, true);
        const uint64_t sequenceId = service.lastCommitId();
        const agent_test::SourceImage image = agent_test::mixedImage(13 * MiB, 5);

        Client control;
        control.connect(proxy.controlPath);
        auto stream = std::make_unique<Client>();
        stream->connect(agent_test::createSession(control));
        EXPECT_EQ((ask<ResponseCmd::CheckConnectionAccept, RequestCmd::CheckConnectionAccept>(
                       *stream, CMD_CHECK_CONNECTION_ACCEPT)
                       .err),
                  "");
        RequestCmd::OpenWorkerStream openStream;
        openStream.name = "stream";
        openStream.rootPath = proxy.repo.path();
        openStream.authText = agent_test::krtDestination(server.port()).serialize();
        openStream.cryptoKey = agent_test::SessionDataKey;
        const auto opened = ask<ResponseCmd::OpenWorkerStream>(*stream, CMD_OPEN_WORKER_STREAM, openStream);
        ASSERT_EQ(opened.err, "");
        orvik::ScopedSharedMem shm(opened.shmName, O_RDWR, 0600, opened.shmSize, PROT_READ | PROT_WRITE, MAP_SHARED, 0);

        RequestCmd::Open open;
        open.file_path = "vm/disk.img";
        ASSERT_EQ(ask<ResponseCmd::Open>(*stream, CMD_OPEN, open).err, "");
        agent_test::ShmStreamWriter(*stream, static_cast<char*>(shm.get())).writeRaw(image, 0, image.size());
        RequestCmd::Close close;
        close.fileSize = static_cast<int64_t>(image.size());
        ASSERT_EQ(ask<ResponseCmd::Close>(*stream, CMD_CLOSE, close).err, "");
        RequestCmd::CheckPoint checkpoint;
        checkpoint.rootPath = proxy.repo.path();
        ASSERT_EQ(ask<ResponseCmd::CheckPoint>(*stream, CMD_CHECKPOINT, checkpoint).err, "");
        ASSERT_EQ(
            (ask<ResponseCmd::CloseWorkerStream, RequestCmd::CloseWorkerStream>(*stream, CMD_CLOSE_WORKER_STREAM).err),
            "");
        EXPECT_TRUE(palisor::testing::eventually([&] { return service.streamClosed(); }));

        // The last stream gone, the worker ends by itself.
        stream.reset();
        EXPECT_EQ(proxy.process.exitStatus(), 0);
        agent_test::expectRebuilt(service, server, pool.path(), "vm/disk.img", image, {sequenceId},
                                  agent_test::SessionDataKey);
    });
}

} // namespace
