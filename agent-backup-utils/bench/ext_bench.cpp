#include <agent-backup-utils/platform/linux/fs/ext.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr uint64_t kImageSize = 4ULL << 30;
constexpr int kFillFiles = 8;
// Eight files of 61440 blocks of 4 KiB take half the volume together with its metadata.
constexpr uint64_t kBlocksPerFile = 61440;

// Runs argv[0] from PATH without a shell, its output thrown away; throws unless it exits with 0.
void run(const std::vector<std::string>& argv)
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

// A sparse 4 GiB ext4 image in /tmp with half of its blocks allocated to files, made once per run
// and removed at exit.
class HalfFullImage {
public:
    static const std::string& path()
    {
        static const HalfFullImage image;
        return image._image;
    }

    ~HalfFullImage()
    {
        ::unlink(_image.c_str());
        ::rmdir(_dir.c_str());
    }

private:
    HalfFullImage()
    {
        std::string pattern = "/tmp/ext-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        _dir = pattern;
        _image = _dir + "/ext4.img";
        const std::string empty = _dir + "/empty";
        const std::string script = _dir + "/fill.debugfs";
        {
            std::ofstream(empty).flush();
            std::ofstream commands(script);
            for (int i = 0; i < kFillFiles; ++i) {
                const std::string name = "fill" + std::to_string(i);
                commands << "write " << empty << ' ' << name << '\n'
                         << "fallocate " << name << " 0 " << kBlocksPerFile - 1 << '\n';
            }
        }
        const int fd = ::open(_image.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kImageSize)) != 0) {
            throw std::runtime_error("cannot create " + _image);
        }
        ::close(fd);
        run({"mkfs.ext4", "-q", "-F", "-b", "4096", _image});
        run({"debugfs", "-w", "-f", script, _image});
        ::unlink(script.c_str());
        ::unlink(empty.c_str());
    }

    std::string _dir;
    std::string _image;
};

void BM_ExtUsedBlockBitmap(benchmark::State& state)
{
    const std::string& image = HalfFullImage::path();
    uint64_t used = 0;
    uint64_t total = 0;
    for (auto _ : state) {
        agentbackuputils::ExtFileSystem fs;
        if (!fs.init(image, 0)) {
            state.SkipWithError("init failed");
            return;
        }
        benchmark::DoNotOptimize(fs.getBlockBitmap().data());
        total = fs.getTotalBlockCount();
        used = 0;
        for (uint8_t byte : fs.getBlockBitmap()) {
            used += static_cast<uint64_t>(__builtin_popcount(byte));
        }
    }
    state.counters["blocks"] = static_cast<double>(total);
    state.counters["used_share"] = total ? static_cast<double>(used) / static_cast<double>(total) : 0;
}
BENCHMARK(BM_ExtUsedBlockBitmap)->Unit(benchmark::kMillisecond);

// The same free ranges as reported by the file-system tools, for comparison.
void BM_Dumpe2fsFreeRanges(benchmark::State& state)
{
    const std::string& image = HalfFullImage::path();
    for (auto _ : state) {
        run({"dumpe2fs", image});
    }
}
BENCHMARK(BM_Dumpe2fsFreeRanges)->Unit(benchmark::kMillisecond);

} // namespace
