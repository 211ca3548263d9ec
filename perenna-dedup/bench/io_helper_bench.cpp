// pread through the I/O helpers the factory hands out: local file, backup server over the loopback
// data channel, and cloud object store on loopback; sequential 4 MiB and random 64 KiB reads of a
// 32 MiB bucket, cold and warm. The memory-copy limit of bucket_bench runs in the same program.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_temp_folder.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/object_store_account.h"
#include "palisor/testing/server_destination.h"
#include "transfer_data.pb.h"
#include "zelmdedup-engine/io_helper/io_helper.h"

namespace {

using DedupEngine::IoHelper;
using FileType = orvik::Grpc::DataChannel::RequestFileType;

constexpr size_t MiB = 1 << 20;
constexpr size_t FileSize = 32 * MiB;
constexpr size_t SequentialRead = 4 * MiB;
constexpr size_t RandomRead = 64 << 10;
// The remote page cache keeps 16 pages of 1 MiB per file: warm reads stay inside them.
constexpr size_t RemoteWarmWindow = 16 * MiB;
constexpr const char* BucketName = "bucket/0/1";

const std::string& fileBytes()
{
    static const std::string bytes = [] {
        std::string data(FileSize, '\0');
        std::mt19937 generator(11);
        for (char& byte : data) {
            byte = static_cast<char>(generator());
        }
        return data;
    }();
    return bytes;
}

orvik::AuthInfo krtDestination(int port)
{
    return palisor::testing::serverDestination(orvik::AuthInfo::Krt, "127.0.0.1", port, "bench-account", "token",
                                               "cred-token");
}

enum Backend { Local = 0, Remote = 1, Cloud = 2 };

// A helper and the base its bucket path lies under; a cloud helper brings its own cache.
struct Opened {
    std::shared_ptr<IoHelper> helper;
    orvik::Path base;
    std::unique_ptr<orvik::ScopedTempFolder> cache;

    std::unique_ptr<orvik::ScopedIo> openBucket() const
    {
        return helper->getLatestSequenceIdScopedIoReader(orvik::Path(base).join(BucketName), FileType::Bucket);
    }
};

struct Backends {
    Backends()
    {
        std::filesystem::create_directories(orvik::Path(repoPath).join("bucket/0").str());
        orvik::ScopedFd(localCopy(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600).write(fileBytes().data(), FileSize);
        server.dataChannel().putFile(BucketName, fileBytes());
        cloud.store.putObject(cloud.Container, std::string("acct-1/") + BucketName + ".1", fileBytes());
    }

    // The local backend reads the latest sequence id of the bucket: its only version, 1.
    orvik::Path localCopy() const { return orvik::Path(repoPath).join(std::string(BucketName) + ".1"); }

    Opened open(Backend backend)
    {
        switch (backend) {
        case Local:
            return {IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), repoPath,
                                      IoHelper::Mode::Default),
                    repoPath, nullptr};
        case Remote:
            return {IoHelper::factory(remoteAuth, repoPath, IoHelper::Mode::Default), repoPath, nullptr};
        case Cloud:
            break;
        }
        auto cache = std::make_unique<orvik::ScopedTempFolder>(orvik::Path(repoPath).join("cloud-cache"));
        const orvik::Path base = cache->getPath();
        return {IoHelper::factory(cloud.auth, base, IoHelper::Mode::Default, orvik::DedupResourceContext("acct-1", 4)),
                base, std::move(cache)};
    }

    orvik::ScopedTempFolder repo;
    const orvik::Path repoPath = repo.getPath();
    palisor::testing::LoopbackBackupServer server;
    const orvik::AuthInfo remoteAuth = krtDestination(server.port());
    palisor::testing::ObjectStoreAccount cloud;
};

Backends& backends()
{
    static Backends instance;
    return instance;
}

// Arguments: backend (0 local, 1 remote, 2 cloud), 0 sequential / 1 random. Cold: a new helper per
// pass over the file (an empty page cache remotely, an empty download cache in the cloud; locally the
// file's pages are dropped from the kernel cache first).
void BM_PreadCold(benchmark::State& state)
{
    const auto backend = static_cast<Backend>(state.range(0));
    const bool random = state.range(1) != 0;
    const size_t readSize = random ? RandomRead : SequentialRead;
    std::string buffer(readSize, '\0');
    std::mt19937_64 generator(3);
    for (auto _ : state) {
        state.PauseTiming();
        Opened opened = backends().open(backend);
        if (backend == Local) {
            const orvik::ScopedFd file(backends().localCopy(), O_RDONLY | O_CLOEXEC);
            ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
        }
        state.ResumeTiming();
        const auto reader = opened.openBucket();
        for (size_t done = 0; done < FileSize; done += readSize) {
            const uint64_t offset = random ? generator() % (FileSize - readSize) : done;
            benchmark::DoNotOptimize(reader->pread(buffer.data(), readSize, offset));
        }
        state.PauseTiming();
        {
            const auto dropped = std::move(opened);
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize));
}
BENCHMARK(BM_PreadCold)
    ->ArgNames({"backend", "random"})
    ->ArgsProduct({{Local, Remote, Cloud}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Same arguments; one reader whose data is already cached (remotely: a 16 MiB window).
void BM_PreadWarm(benchmark::State& state)
{
    const auto backend = static_cast<Backend>(state.range(0));
    const bool random = state.range(1) != 0;
    const size_t readSize = random ? RandomRead : SequentialRead;
    const size_t window = backend == Remote ? RemoteWarmWindow : FileSize;
    const Opened opened = backends().open(backend);
    const auto reader = opened.openBucket();
    std::string buffer(window, '\0');
    reader->pread(buffer.data(), window, 0);
    std::mt19937_64 generator(5);
    size_t offset = 0;
    for (auto _ : state) {
        offset = random ? generator() % (window - readSize) : (offset + readSize) % window;
        benchmark::DoNotOptimize(reader->pread(buffer.data(), readSize, offset));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * readSize));
}
BENCHMARK(BM_PreadWarm)->ArgNames({"backend", "random"})->ArgsProduct({{Local, Remote, Cloud}, {0, 1}});

} // namespace
