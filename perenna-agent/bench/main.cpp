// The agent benchmarks' main. As root, the process first moves into a private mount namespace with
// a fresh tmpfs over /pv, before any thread starts (a namespace is per thread once there are
// several), so the Local kind writes its buckets there and never to the machine.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

void privatePv()
{
    if (::geteuid() != 0) {
        return;
    }
    // A missing mount point is made on the machine and left behind (the tests make theirs inside the namespace).
    std::error_code error;
    std::filesystem::create_directories("/pv", error);
    if (error || ::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/pv", "tmpfs", 0, "mode=0755") != 0) {
        std::fprintf(stderr, "no private /pv (%s): the Local kind is skipped\n", std::strerror(errno));
    }
}

} // namespace

int main(int argc, char** argv)
{
    privatePv();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
