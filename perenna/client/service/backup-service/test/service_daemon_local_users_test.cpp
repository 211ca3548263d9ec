// The real daemon against another local user: an unprivileged child in the daemon's private mount namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/unprivileged_loop.h"
#include "service_daemon.h"
#include "support/service_daemon_host.h"

namespace {

using service_test::ask;
using service_test::kServicePaths;
using service_test::ServiceHost;

std::set<std::string> namesIn(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().string());
    }
    return names;
}

std::set<std::string> without(const std::set<std::string>& names, const std::set<std::string>& others)
{
    std::set<std::string> left;
    std::set_difference(names.begin(), names.end(), others.begin(), others.end(), std::inserter(left, left.end()));
    return left;
}

// The daemon's own socket file holds the name, and the daemon answers there.
void expectServedOnItsOwnSocket()
{
    struct stat st {};
    ASSERT_EQ(::lstat(kCommandSocket, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(ask("{}"), "null\n");
}

// What another user put at the socket's name while the service was down is moved aside whole; the service starts and
// serves its own socket there.
TEST(ServiceDaemonLocalUsers, ACommandSocketNameTakenByAnotherUserIsMovedAside)
{
    const std::string socket = kCommandSocket;
    struct Case {
        const char* name;
        std::function<void()> take;
    };
    const Case cases[] = {
        {"folder",
         [&] {
             ASSERT_EQ(::mkdir(socket.c_str(), 0777), 0);
             palisor::testing::writeFile(socket + "/theirs", "kept");
         }},
        {"file", [&] { palisor::testing::writeFile(socket, "kept"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        palisor::testing::runInPrivateMounts(kServicePaths, [&] {
            ServiceHost host;
            palisor::testing::runAsUnprivileged(c.take);
            const std::set<std::string> before = namesIn("/tmp");
            host.start();
            expectServedOnItsOwnSocket();
            EXPECT_EQ(host.stop(), 0);

            const std::set<std::string> after = namesIn("/tmp");
            EXPECT_EQ(without(before, after), std::set<std::string>{socket}) << "only the name was freed";
            const std::set<std::string> added = without(after, before);
            ASSERT_EQ(added.size(), 1u) << "nothing else in /tmp changed";
            const std::string aside = *added.begin();
            EXPECT_EQ(aside.rfind(socket + ".taken-", 0), 0u) << aside;
            struct stat st {};
            ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, palisor::testing::kUnprivilegedId) << "theirs, untouched";
            EXPECT_EQ(palisor::testing::readFile(S_ISDIR(st.st_mode) ? aside + "/theirs" : aside), "kept");
        });
    }
}

// Another local user makes a folder (or a link) at the socket's name whenever it is free, all through the start-up:
// the daemon still takes the name and serves.
TEST(ServiceDaemonLocalUsers, ACommandSocketNameTakenAgainAndAgainByAnotherUserIsServedAnyway)
{
    const std::string socket = kCommandSocket;
    const struct {
        const char* name;
        std::function<bool()> take;
    } cases[] = {
        {"folders", [&] { return ::mkdir(socket.c_str(), 0777) == 0; }},
        {"links", [&] { return ::symlink("/etc", socket.c_str()) == 0; }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        palisor::testing::runInPrivateMounts(kServicePaths, [&] {
            ServiceHost host;
            palisor::testing::UnprivilegedLoop loop(entry.take);
            host.start();
            expectServedOnItsOwnSocket();
            EXPECT_GE(loop.stop(), 1u) << "the name was theirs before the start";
            EXPECT_EQ(host.stop(), 0);
        });
    }
}

// The service log's files, the current one and its rotations, as one text.
std::string serviceLogText()
{
    std::string text;
    for (const std::string& name : namesIn(std::string(kServiceWorkingDir) + "/data/log")) {
        if (name.rfind(service_test::kServiceLog, 0) == 0) {
            text += palisor::testing::readFile(name);
        }
    }
    return text;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The refused connections the log accounts for: one per refusal line, and the counts of the others.
uint64_t refusalsLogged(const std::string& text, unsigned uid)
{
    uint64_t count = occurrences(text, "reject untrusted domain socket client");
    const std::string counted = " more refused from uid " + std::to_string(uid);
    for (size_t at = text.find(counted); at != std::string::npos; at = text.find(counted, at + 1)) {
        const size_t start = text.rfind(' ', at - 1) + 1;
        count += std::stoull(text.substr(start, at - start));
    }
    return count;
}

// Another user connects as fast as the daemon accepts for 10 s: the lines written before are all still kept, and the
// refusals cost about two lines a second, every refused connection still counted.
TEST(ServiceDaemonLocalUsers, AConnectionFloodOfAnotherUserKeepsTheEarlierLogLines)
{
    constexpr auto kFlood = std::chrono::seconds(10);
    palisor::testing::runInPrivateMounts(kServicePaths, [&] {
        ServiceHost host;
        host.start();
        const std::string before = palisor::testing::readFile(service_test::kServiceLog);
        ASSERT_NE(before.find("initialize log at"), std::string::npos);

        int counted[2] = {-1, -1};
        ASSERT_EQ(::pipe(counted), 0);
        palisor::testing::runAsUnprivileged([&] {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, kCommandSocket, sizeof address.sun_path - 1);
            uint64_t connections = 0;
            const auto end = std::chrono::steady_clock::now() + kFlood;
            while (std::chrono::steady_clock::now() < end) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                    ++connections;
                }
                ::close(fd);
            }
            ASSERT_EQ(::write(counted[1], &connections, sizeof connections), static_cast<ssize_t>(sizeof connections));
        });
        uint64_t connections = 0;
        ASSERT_EQ(::read(counted[0], &connections, sizeof connections), static_cast<ssize_t>(sizeof connections));
        ::close(counted[0]);
        ::close(counted[1]);
        ASSERT_GT(connections, 1000u) << "a flood";
        EXPECT_TRUE(palisor::testing::eventually(
            [&] { return refusalsLogged(serviceLogText(), palisor::testing::kUnprivilegedId) >= connections; }));
        const std::string after = serviceLogText();
        EXPECT_EQ(refusalsLogged(after, palisor::testing::kUnprivilegedId), connections);
        EXPECT_NE(after.find(before), std::string::npos) << "the lines before the flood are kept";
        const size_t refusalLines =
            occurrences(after, "reject untrusted domain socket client") + occurrences(after, " more refused from uid ");
        EXPECT_LE(refusalLines, 2u * (std::chrono::seconds(kFlood).count() + 2)) << connections << " connections";
        EXPECT_EQ(ask("{}"), "null\n") << "root is still served";
        EXPECT_EQ(host.stop(), 0);
    });
}

} // namespace
