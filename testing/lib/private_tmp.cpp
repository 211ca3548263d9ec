#include "palisor/testing/private_tmp.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "errno_check.h"
#include "trees_below.h"

namespace palisor::testing {

namespace {

// `parent`, made root's alone when missing: what the tests leave in /tmp is reached through /tmp only.
std::string madeParent(const std::string& parent)
{
    checkErrno(::mkdir(parent.c_str(), 0700) == 0 || errno == EEXIST, "make " + parent);
    return parent;
}

struct ProcessStatus {
    unsigned long threads = 0;
    unsigned long long effectiveCapabilities = 0;
};

ProcessStatus processStatus()
{
    ProcessStatus status;
    std::ifstream file("/proc/self/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            status.threads = std::stoul(line.substr(8));
        } else if (line.rfind("CapEff:", 0) == 0) {
            status.effectiveCapabilities = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    if (status.threads == 0) {
        throw std::runtime_error("no thread count in /proc/self/status");
    }
    return status;
}

} // namespace

PrivateTmp::PrivateTmp(const std::string& parent, const std::vector<std::string>& trees) : _folder(madeParent(parent))
{
    checkErrno(::chmod(folder().c_str(), 01777) == 0, "chmod " + folder());
    checkErrno(::unshare(CLONE_NEWNS) == 0, "unshare the mount namespace");
    checkErrno(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make the mount namespace private");
    // Held in the new namespace: a mount of another one cannot be bound.
    const TreesBelow reachable("/tmp", trees);
    checkErrno(::mount(folder().c_str(), "/tmp", nullptr, MS_BIND, nullptr) == 0, "bind " + folder() + " over /tmp");
    if (const std::string error = reachable.bindBack(); !error.empty()) {
        throw std::runtime_error(error);
    }
    std::error_code error;
    const std::filesystem::path workingDirectory = std::filesystem::current_path(error);
    if (!error) {
        // Below /tmp it is taken up again in the tree bound back there; elsewhere this is the same folder.
        std::filesystem::current_path(workingDirectory, error);
    }
}

PrivateTmp::~PrivateTmp()
{
    // Detached with all that is mounted below it (the trees bound back among it), the folder is then removed at its
    // own path, where nothing is mounted.
    if (::umount2("/tmp", MNT_DETACH) != 0) {
        std::perror("unmount the private /tmp");
    }
}

std::unique_ptr<PrivateTmp> privateTmpOfProgram()
{
    if (::geteuid() != 0) {
        return nullptr;
    }
    const ProcessStatus status = processStatus();
    if ((status.effectiveCapabilities & (1ULL << CAP_SYS_ADMIN)) == 0) {
        std::fputs("no private /tmp without CAP_SYS_ADMIN: the program uses the machine's /tmp\n", stderr);
        return nullptr;
    }
    if (status.threads != 1) {
        throw std::runtime_error(std::to_string(status.threads) +
                                 " threads run before the private /tmp is made, and a new mount namespace holds only "
                                 "the thread that enters it");
    }
    return std::make_unique<PrivateTmp>(std::string(PALISOR_BUILD_ROOT) + "/test-tmp", projectTrees());
}

std::unique_ptr<PrivateTmp> privateTmpForTests()
{
    if (std::getenv(kPrivateTmpVariable) != nullptr) {
        return nullptr;
    }
    auto tmp = privateTmpOfProgram();
    if (tmp != nullptr) {
        checkErrno(::setenv(kPrivateTmpVariable, tmp->folder().c_str(), 1) == 0, "setenv");
    }
    return tmp;
}

std::unique_ptr<PrivateTmp> privateTmpOfTestProgram()
{
    if (GTEST_FLAG_GET(list_tests)) {
        return nullptr;
    }
    try {
        return privateTmpForTests();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "no private /tmp for the tests: %s\n", error.what());
        std::exit(1);
    }
}

} // namespace palisor::testing
