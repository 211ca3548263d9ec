// Reads one stored version back from a backup server's restore stream into an image file, printing its progress
// as it goes (see restore_progress.h) and a closing line with the bytes restored, the time taken and the rate.
//   palisor-restore-version --server <host>:<port> [--ca <PEM file>] [--proxy <proxy URL>] --path <stored path>
//                           --out <image>
// With --proxy ("http://[user:password@]host:port") the restore streams go through that HTTP proxy, as the login of a
// host behind one names it.
// The image is created (never replaced) with mode 0600, as it holds backed-up data.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "early_writeback.h"
#include "orvik/os/heap.h"
#include "orvik/path.h"
#include "palisor/testing/server_destination.h"
#include "restore_progress.h"
#include "zelmdedup-agent/restore/restorer.h"
#include "zelmdedup-agent/restore/stream.h"

namespace {

using DedupAgent::Restore::ReadResult;

struct Options {
    std::string host;
    int port = 0;
    std::optional<std::string> caFile;
    std::optional<std::string> proxy;
    std::string path;
    std::string out;
};

std::optional<Options> parse(int argc, char** argv)
{
    Options options;
    std::string server;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--server") {
            server = value;
        } else if (name == "--ca") {
            options.caFile = value;
        } else if (name == "--proxy") {
            options.proxy = value;
        } else if (name == "--path") {
            options.path = value;
        } else if (name == "--out") {
            options.out = value;
        } else {
            return std::nullopt;
        }
    }
    const size_t colon = server.rfind(':');
    if (argc % 2 == 0 || colon == std::string::npos || options.path.empty() || options.out.empty()) {
        return std::nullopt;
    }
    options.host = server.substr(0, colon);
    try {
        options.port = std::stoi(server.substr(colon + 1));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return options.port > 0 && options.port < 65536 ? std::optional(options) : std::nullopt;
}

std::string readText(const std::string& file)
{
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error("cannot read " + file);
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int restore(const Options& options)
{
    const std::optional<std::string> ca =
        options.caFile ? std::optional(readText(*options.caFile)) : std::optional<std::string>();
    const orvik::AuthInfo login = palisor::testing::serverDestination(orvik::AuthInfo::Krt, options.host, options.port,
                                                                      "0", "", "restore", ca, "", options.proxy);
    const int fd = ::open(options.out.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "cannot create %s: %s\n", options.out.c_str(), std::strerror(errno));
        return 1;
    }
    // A failed restore leaves no partial image behind.
    struct Created {
        const std::string& path;
        int fd;
        bool keep = false;
        ~Created()
        {
            if (fd >= 0) {
                ::close(fd);
            }
            if (!keep) {
                ::unlink(path.c_str());
            }
        }
    } created{options.out, fd};
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> writeFailed{false};
    std::atomic<bool> ended{false};
    uint64_t size = 0;
    {
        std::optional<RestoreProgress> progress;
        EarlyWriteback writeback(fd);
        // Eight reads in flight: a read's answer takes longer than what the later stages do with it.
        DedupAgent::Restore::ExtraOpt tuning;
        tuning.threadNum.vyreRead = 8;
        // One writer: two writing the one image wait on its inode lock, spinning.
        tuning.threadNum.write = 1;
        // Jobs of 2 MiB: each read's round trip through the server's threads, not its bytes, sets the pace.
        tuning.chunkNumPerThread = 512;
        const auto stream =
            DedupAgent::Restore::createAndInitStream(login, {"", ""}, std::nullopt, std::nullopt, std::nullopt);
        DedupAgent::Restore::Restorer restorer(
            stream, orvik::Path(options.path),
            [&](const ReadResult& result) {
                if (result.type == ReadResult::Type::FileEnd) {
                    ended = ::ftruncate(fd, static_cast<off_t>(result.offset)) == 0;
                    return;
                }
                if (result.type == ReadResult::Type::Data &&
                    ::pwrite(fd, result.data, result.len, static_cast<off_t>(result.offset)) !=
                        static_cast<ssize_t>(result.len)) {
                    writeFailed = true;
                }
                if (result.type == ReadResult::Type::Data) {
                    writeback.written(result.len);
                }
                progress->add(result.len);
            },
            nullptr, &tuning);
        size = restorer.getFileSize();
        progress.emplace(size);
        restorer.restore();
    }
    const bool synced = ::fsync(fd) == 0;
    created.fd = -1;
    ::close(fd);
    if (writeFailed || !ended || !synced) {
        std::fprintf(stderr, "cannot write %s completely\n", options.out.c_str());
        return 1;
    }
    created.keep = true;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("restored %s: %llu bytes in %.1f s, %.1f MiB/s\n", options.path.c_str(),
                static_cast<unsigned long long>(size), seconds,
                seconds > 0 ? static_cast<double>(size) / 1048576 / seconds : 0.0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The library's exit-time clean-up would drop the error state of the connection threads still ending as the
    // process exits; without it each thread frees its own as it ends.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    orvik::os::keepFreedBuffers();
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s --server <host>:<port> [--ca <PEM file>] [--proxy <proxy URL>] --path <stored path> "
                     "--out <image>\n",
                     argv[0]);
        return 2;
    }
    try {
        return restore(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "restore of %s failed: %s\n", options->path.c_str(), error.what());
        return 1;
    }
}
