#include <agent-backup-utils/platform/linux/fs/btrfs.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr uint64_t kImageSize = 4ULL << 30;
// Files of 4 KiB to 1 MiB that add up to about half of the volume.
constexpr int kFillFiles = 4000;
constexpr uint64_t kFileUnit = 4096;

void runQuietly(const std::vector<std::string>& argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed");
    }
}

void makeSizedFile(const std::string& path, uint64_t size)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("cannot create " + path);
    }
    ::close(fd);
}

// A 4 GiB btrfs image in /tmp, half of it taken by files that mkfs.btrfs copies in from a
// generated directory; made once per run and removed at exit.
class HalfFullImage {
public:
    static const std::string& path()
    {
        static const HalfFullImage image;
        return image._image;
    }

    ~HalfFullImage()
    {
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }

private:
    HalfFullImage()
    {
        std::string pattern = "/tmp/btrfs-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        _dir = pattern;
        _image = _dir + "/btrfs.img";
        const std::string root = _dir + "/root";
        std::filesystem::create_directories(root);
        // Holes in the sources still become written extents in the image.
        for (int i = 0; i < kFillFiles; ++i) {
            makeSizedFile(root + "/fill" + std::to_string(i), kFileUnit * (1 + i % 256));
        }
        makeSizedFile(_image, kImageSize);
        runQuietly({"mkfs.btrfs", "-q", "-f", "--rootdir", root, _image});
        std::filesystem::remove_all(root);
    }

    std::string _dir;
    std::string _image;
};

void BM_BtrfsUsedBlockBitmap(benchmark::State& state)
{
    const std::string& image = HalfFullImage::path();
    uint64_t used = 0;
    uint64_t total = 0;
    for (auto _ : state) {
        agentbackuputils::Btrfs fs;
        if (!fs.init(image, 0)) {
            state.SkipWithError("init failed");
            return;
        }
        benchmark::DoNotOptimize(fs.getBlockBitmap().data());
        total = fs.getTotalBlockCount();
        used = 0;
        for (const uint8_t byte : fs.getBlockBitmap()) {
            used += static_cast<uint64_t>(__builtin_popcount(byte));
        }
    }
    state.counters["blocks"] = static_cast<double>(total);
    state.counters["used_share"] = total ? static_cast<double>(used) / static_cast<double>(total) : 0;
}
BENCHMARK(BM_BtrfsUsedBlockBitmap)->Unit(benchmark::kMillisecond);

} // namespace
