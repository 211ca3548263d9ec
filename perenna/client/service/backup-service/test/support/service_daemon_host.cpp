/*
 * Runs the service daemon and the appliance program as child processes and drives a backup between
 * them, from launch and registration to a restore whose files are compared with the source disk.
 * ServiceHost keeps the daemon's pid and ends it, ApplianceProgram talks to its child line by line
 * over two pipes, and Children collects exit statuses. backUpTheSystemDiskReached fixes the order
 * of the steps; the public variants choose only the proxy, the way to connect and the body. The
 * daemon must serve its socket before it is asked anything, and be registered before a backup is
 * requested.
 */
#include "service_daemon_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backup_end_to_end_fixture.h"
#include "palisor/testing/command.h"
#include "palisor/testing/disk_host.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/process_table.h"
#include "perenna-client/domain_ipc.h"
#include "proxy_only_host.h"
#include "records/json_text.h"
#include "service_log.h"
#include "simulated_passes.h"
#include "state/backup_data_manager.h"

namespace service_test {

using namespace std::chrono_literals;

namespace {

// How long a daemon has to serve its socket after the launch, and to end after SIGTERM.
constexpr auto kDaemonWait = 20s;
// A stop ends the daemon within this, whatever the network does.
constexpr auto kStopBound = 15s;
// What the backup logs while it waits for its pipeline to stop for the service's stop; a pipeline that ended on its own
// meanwhile goes straight to suspending the stream.
constexpr const char* kStopSeen = "backup stop by service abort";

// Known files on the backed-up volume: sizes that end inside a block and contents unique to each file.
void writeKnownFiles(const std::string& dir)
{
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 24; ++i) {
        // File 1 has 2 * 37 * 1024 + 1 = 75777 bytes and file 8 has 75784: files with the same i %
        // 7 still differ in size by their index.
        std::string content((i % 7 + 1) * 37 * 1024 + i, '\0');
        for (size_t at = 0; at < content.size(); ++at) {
            // The index shifts the pattern, so swapped files are noticed: byte 0 is 0 in file 0,
            // but 7919 >> 3 = 989, cut to 221, in file 1.
            content[at] = static_cast<char>((at * 131 + i * 7919) >> 3);
        }
        palisor::testing::writeFile(dir + "/file" + std::to_string(i), content);
    }
    ::sync();
}

// Every file below `left` is in `right` with the same bytes, and `right` holds no other.
void expectSameFiles(const std::string& left, const std::string& right)
{
    size_t compared = 0;
    // The walk covers `left` alone, so a file found only in `right` shows up when the caller
    // compares again with the sides swapped.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(left)) {
        const std::filesystem::path relative = std::filesystem::relative(entry.path(), left);
        // mkfs.ext4 makes this directory itself; looking at the first path component skips what
        // lies below it too.
        if (relative.begin()->string() == "lost+found") {
            continue;
        }
        // symlink_status does not follow links, so a restored link counts as present even when its
        // target is absent.
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(right) / relative)))
            << relative;
        if (entry.is_regular_file()) {
            EXPECT_EQ(palisor::testing::readFile(entry.path()),
                      palisor::testing::readFile(std::filesystem::path(right) / relative))
                << relative;
            ++compared;
        }
    }
    // writeKnownFiles makes 24 files; without this bound, two empty mounts would compare as equal.
    EXPECT_GE(compared, 24u);
}

} // namespace

// Waits for the launched process only, not for the daemon it leaves behind. The result is its exit
// status, 127 when the program could not be executed, or -1 when a signal ended it.
int launchService()
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(AGENT_SERVICE_BIN, AGENT_SERVICE_BIN, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// As subreaper this process inherits orphaned descendants in place of init, so the daemon can
// still be waited for after its launcher has exited. This has to be set before the launch.
Children::Children()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Collects the children that have ended, without blocking, and keeps their codes, because waitpid
// hands out a status only once. It takes any child, so a later waitpid elsewhere for one of them
// finds nothing.
void Children::reap()
{
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
        // A death by signal is kept as 128 plus its number, as shells do: SIGKILL gives 137.
        _exited[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

bool Children::exitedWith(int status)
{
    reap();
    for (const auto& [pid, code] : _exited) {
        if (code == status) {
            // The entry is used up, so two calls with the same status need two children that ended
            // with it.
            _exited.erase(pid);
            return true;
        }
    }
    return false;
}

// Unlike exitedWith, this leaves the entry in place, so that stop can read the status afterwards.
bool Children::hasExited(pid_t pid)
{
    reap();
    return _exited.count(pid) != 0;
}

std::string Children::describe()
{
    reap();
    std::string text;
    for (const auto& [pid, code] : _exited) {
        text += std::to_string(pid) + ":" + std::to_string(code) + " ";
    }
    return text;
}

// Names the children still alive, as "name(pid)", apart from `except`.
std::vector<std::string> Children::running(pid_t except)
{
    reap();
    std::vector<std::string> found;
    for (const palisor::testing::ProcessEntry& child : palisor::testing::childrenOf(::getpid())) {
        // A child that ended after the reap above is still listed as a zombie, which does not
        // count as running.
        if (child.pid != except && child.state != 'Z') {
            found.push_back(child.name + "(" + std::to_string(child.pid) + ")");
        }
    }
    return found;
}

pid_t pidFromFile()
{
    std::ifstream file(kPidFile);
    // Stays -1 when the file is missing or empty, and text that is no number gives 0; start
    // refuses both.
    pid_t pid = -1;
    file >> pid;
    return pid;
}

// Opens a new connection for each request. No value means that the exchange itself failed, which
// differs from an empty answer; start uses this to see whether the daemon is up yet.
std::optional<std::string> ask(const std::string& request)
{
    DomainIpc::IpcClient client;
    if (client.connect(kCommandSocket) != 0 || client.send(request) != 0) {
        return std::nullopt;
    }
    std::string answer;
    if (client.recv(answer) != 0) {
        return std::nullopt;
    }
    return answer;
}

Json::Value askJson(const Json::Value& request)
{
    const std::optional<std::string> answer = ask(request.toStyledString());
    // Without an answer the result is null, and a status read from it is 0, so the polling loops
    // go on instead of throwing.
    return answer ? parseJson(*answer) : Json::Value();
}

ServiceHost::ServiceHost()
{
    driver.writeDriverInfo();
    tools.answer("lsmod", 0, "Module                  Size  Used by\nfakesnap              16384  0\n");
    tools.answer("vgs", 5);
    // copy_file throws when the target exists, so the working directory must be a fresh one for
    // each host.
    std::filesystem::copy_file("/etc/ssl/certs/ca-certificates.crt",
                               std::string(kServiceWorkingDir) + "/gd-class2-root.crt");
}

ServiceHost::~ServiceHost()
{
    // Catches a daemon that a failed test left running; after stop the pid is -1 and nothing is
    // signalled.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
    }
}

// The launcher may return before the daemon is ready, so the socket is polled until it answers an
// empty request, and only then is the pid file read. A failed ASSERT leaves only this function, so
// callers have to check for fatal failures themselves.
void ServiceHost::start()
{
    ASSERT_EQ(launchService(), 0) << "the launching process returns at once";
    ASSERT_TRUE(palisor::testing::eventually([] { return ask("{}").has_value(); }, kDaemonWait))
        << "the daemon serves its socket";
    pid = pidFromFile();
    ASSERT_GT(pid, 0) << "the pid file names the daemon";
}

// Sends SIGTERM and waits up to kStopBound. Returns the daemon's exit status, or -1 when none was
// started or it did not end in time.
int ServiceHost::stop()
{
    // Only a daemon that was started gets the signal: never a process group or every process.
    if (pid <= 0) {
        ADD_FAILURE() << "no daemon to stop";
        return -1;
    }
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    const bool exited = palisor::testing::eventually([&] { return children.hasExited(pid); }, kStopBound);
    EXPECT_TRUE(exited) << "the daemon ends within " << kStopBound.count() << " s of SIGTERM; its log:\n"
                        << palisor::testing::readFile(kServiceLog);
    // The failure is already recorded; the kill and the second wait keep the old daemon from
    // living on into the next step.
    if (!exited) {
        ::kill(pid, SIGKILL);
        palisor::testing::eventually([&] { return children.hasExited(pid); }, kDaemonWait);
    }
    const int status = exited ? children.statusOf(pid) : -1;
    // Forgotten, so that the destructor cannot signal another process that was given the same
    // number.
    pid = -1;
    return status;
}

// Stops the daemon while the appliance holds back `rpc`, and releases the call only once the log
// shows that the backup has noticed the stop. Returns what ServiceHost::stop returned.
int stopWhileHeld(ServiceHost& host, ApplianceProgram& appliance, const std::string& rpc)
{
    int status = -1;
    // stop blocks until the daemon has ended, so it needs its own thread while this one watches
    // the log. `status` is read only after the join.
    std::thread stopper([&] { status = host.stop(); });
    EXPECT_TRUE(palisor::testing::eventually(
        [] {
            const std::string log = palisor::testing::readFile(kServiceLog);
            return log.find(kStopSeen) != std::string::npos || log.find(kSuspended) != std::string::npos;
        },
        kDaemonWait))
        << "the backup sees the stop";
    // Reached even when the wait above failed, since EXPECT does not return, so the held call is
    // let go in either case.
    appliance.run("release " + rpc, "released");
    stopper.join();
    return status;
}

// Starts the program with its input and output on pipes, then reads its address lines until
// "ready". An empty line, which is also what the end of the output gives, ends the reading too.
ApplianceProgram::ApplianceProgram(const std::string& dir, const std::vector<std::string>& options)
{
    std::vector<std::string> argv = {LOOPBACK_APPLIANCE_BIN, "--dir", dir};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> args;
    // The pointers refer into the strings of `argv`, so they are taken after the last insertion,
    // which could move the strings.
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    // execv needs a closing null pointer. The list is finished before the fork, leaving the child
    // only dup2 and exec to do.
    args.push_back(nullptr);
    int in[2];
    int out[2];
    // Close-on-exec keeps the pipe ends out of other programs started later; one that held the
    // write end would keep the appliance from seeing its input end. The copies made by dup2 do not
    // carry the flag.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    _pid = ::fork();
    if (_pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The streams take over the descriptors, and the destructor's fclose closes them.
    _commands = ::fdopen(in[1], "w");
    _answers = ::fdopen(out[0], "r");
    for (std::string line; (line = readLine()) != "ready" && !line.empty();) {
        const size_t blank = line.find(' ');
        _addresses[line.substr(0, blank)] = line.substr(blank + 1);
    }
}

ApplianceProgram::~ApplianceProgram()
{
    // Closing the commands ends the child's input, which the wait below relies on for the child to
    // end. The answers stay open until then, so that its last output does not hit a closed pipe.
    std::fclose(_commands);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    std::fclose(_answers);
}

// Sends one command and returns its answer lines, up to and including the first that begins with
// `last`. If the program ends early, the last element is empty instead.
std::vector<std::string> ApplianceProgram::run(const std::string& command, const std::string& last)
{
    std::fprintf(_commands, "%s\n", command.c_str());
    // Left in the stream's buffer, the command would not reach the program, and the read below
    // would wait for an answer that cannot come.
    std::fflush(_commands);
    std::vector<std::string> lines;
    do {
        lines.push_back(readLine());
    } while (!lines.back().empty() && lines.back().rfind(last, 0) != 0);
    return lines;
}

// The answer is expected to begin with the command's first word and to end in a number: "requests
// GET /x" answered by "requests 3" gives 3. An empty answer makes stoull throw.
uint64_t ApplianceProgram::count(const std::string& command)
{
    const std::string answer = run(command, command.substr(0, command.find(' '))).back();
    return std::stoull(answer.substr(answer.rfind(' ') + 1));
}

std::string ApplianceProgram::lastStoredVersion()
{
    std::string stored;
    for (const std::string& line : run("files", "end")) {
        if (line.rfind("file ", 0) == 0) {
            // "file a/b 120" gives "a/b": the 5 skips "file ", and cutting at the last blank lets
            // the path itself hold blanks. Later lines overwrite earlier ones, so the last listed
            // wins, and without files the result is empty.
            stored = line.substr(5, line.rfind(' ') - 5);
        }
    }
    return stored;
}

// Returns a line without its newline. A blank line and the end of the output both give an empty
// text, which the callers take as the end.
std::string ApplianceProgram::readLine()
{
    char* text = nullptr;
    size_t size = 0;
    const ssize_t length = ::getline(&text, &size, _answers);
    std::string line = length > 0 ? std::string(text, length - 1) : "";
    // getline allocates the buffer, and it has to be freed even when the read failed.
    std::free(text);
    return line;
}

Json::Value signInAt(const std::string& address, const Json::Value& proxyInfo)
{
    Json::Value login;
    login["action"] = "ksr_login";
    login["address"] = address;
    login["connect_key"] = "connect-key-1";
    login["ssl_allow_untrust"] = true;
    // For a direct connection the member is left out altogether rather than sent as null.
    if (!proxyInfo.isNull()) {
        login["proxy_info"] = proxyInfo;
    }
    return login;
}

std::string signInAddressOf(const ApplianceProgram& appliance)
{
    return appliance.address("management").substr(std::string("https://").size());
}

// Registers in two requests: the login's answer is itself the create_device request, with only the
// action added, so whatever the login returned is passed on unchanged.
void registerAt(const std::string& address, const Json::Value& proxyInfo)
{
    const Json::Value login = signInAt(address, proxyInfo);
    Json::Value device = askJson(login);
    ASSERT_EQ(device["dp_ip"], login["address"]) << jsonToString(device);
    device["action"] = "create_device";
    const Json::Value created = askJson(device);
    ASSERT_FALSE(created.isMember("error")) << jsonToString(created);
}

void registerWith(const ApplianceProgram& appliance, const Json::Value& proxyInfo)
{
    registerAt(signInAddressOf(appliance), proxyInfo);
}

void writeInstallConfig(const std::string& text)
{
    const std::string path = "/tmp/PalisorAgentInstallConfig";
    palisor::testing::writeFile(path, text);
    // Set explicitly, since the mode of a newly written file depends on the umask.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// Asks for a backup through the appliance and follows it in two stages: first the connection test
// in the service's log, then the finish request at the appliance. Returns the last stored version,
// or an empty text when the connection test did not complete or failed.
std::string backUpNow(ApplianceProgram& appliance)
{
    constexpr const char* connectionTests = "requests GET /agent-backup/v1/connection/test";
    constexpr const char* testCompleted = "Complete test connection: has_connection: ";
    constexpr const char* finishedBackups = "requests POST /agent-backup/v1/backup/finish \"client_status\":2";
    constexpr auto backupWait = 120s;
    // The log and the counters keep growing over several backups, so only what comes after these
    // marks belongs to this one.
    const size_t logBefore = serviceLog().size();
    const auto logSince = [&] { return serviceLogSince(logBefore); };
    const uint64_t testsBefore = appliance.count(connectionTests);
    const uint64_t backupsBefore = appliance.count(finishedBackups);
    appliance.run("backup-now", "sent");
    if (!palisor::testing::eventually([&] { return palisor::testing::countOf(logSince(), testCompleted) > 0; },
                                      backupWait)) {
        ADD_FAILURE() << "the worker asks for a connection test; the service's log:\n" << serviceLog();
        return {};
    }
    // A failed test is reported at once; otherwise the wait for a finished backup would run to its
    // full limit first.
    if (palisor::testing::countOf(logSince(), std::string(testCompleted) + "false") != 0) {
        ADD_FAILURE() << "the connection test finds the appliance; the service's log:\n" << serviceLog();
        return {};
    }
    EXPECT_GT(appliance.count(connectionTests), testsBefore) << "the test reached the appliance";
    const Json::Value statusRequest = parseJson(R"({"action": "get_status"})");
    EXPECT_TRUE(palisor::testing::eventually(
        [&] {
            // The finish request alone is not enough: the daemon must also report idle, so that
            // the caller does not stop it or ask for another backup halfway through.
            return appliance.count(finishedBackups) > backupsBefore &&
                   askJson(statusRequest)["status"].asInt() == kStatusIdle;
        },
        backupWait))
        << "the backup runs to its end; the service's log:\n"
        << serviceLog();
    return appliance.lastStoredVersion();
}

bool idleAfterFullBackup(ApplianceProgram& appliance)
{
    backUpNow(appliance);
    // HasFailure also counts non-fatal failures, which is how backUpNow reports its own.
    if (::testing::Test::HasFailure()) {
        return false;
    }
    appliance.run("settle 3000", "settled");
    return true;
}

// A ready-made body for backUpTheSystemDisk: the daemon is already stopped when the restore
// begins.
void backUpNowFromTheAppliance(ServiceHost& host, ApplianceProgram& appliance, std::string& stored)
{
    stored = backUpNow(appliance);
    EXPECT_EQ(host.stop(), 0);
}

// Polls the status and records only its changes: 1, 1, 2, 2, 0x2000 gives 1, 2, 0x2000. A state
// shorter than the polling interval can be missed, and on a timeout the result is what was seen so
// far.
std::vector<int> statusesUntilBackedUp()
{
    std::vector<int> seen;
    const Json::Value request = parseJson(R"({"action": "get_status"})");
    palisor::testing::eventually(
        [&] {
            const int status = askJson(request)["status"].asInt();
            if (seen.empty() || seen.back() != status) {
                seen.push_back(status);
            }
            // The size check keeps a 0x2000 left from before from ending the wait at the first
            // poll; another status has to be seen as well.
            return seen.size() > 1 && status == 0x2000;
        },
        120s);
    return seen;
}

namespace {

// backUpTheSystemDisk with the appliance reached through the proxy-only host that `makeHost` makes, directly when
// there is none, and the daemon connected by `connect`, through the socket when there is none.
void backUpTheSystemDiskReached(
    const std::function<std::unique_ptr<ProxyOnlyHost>()>& makeHost, const Connect& connect,
    const std::function<void(ServiceHost&, ApplianceProgram&, const ProxyOnlyHost*, std::string& stored)>& body,
    const std::vector<std::string>& applianceOptions)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for loop devices and private mount namespaces";
    }
    palisor::testing::runInPrivateMounts(kServicePaths, [&] {
        palisor::testing::DiskHost disk;
        disk.addDisk("sda", 64 * 1024 * 1024);
        disk.format("sda", {"mkfs.ext4", "-q", "-F"});
        disk.mountAt("sda", "/", "ext4");
        const BuildTree build;
        // Written inside disk.run and opened after it, so the path must name the same file in both
        // places.
        const std::string restored = "/tmp/restored.img";
        disk.run([&] {
            build.show();
            // Written before the daemon starts, so that the files are on the disk before any
            // backup of it.
            writeKnownFiles("/known");
            // Declared before the proxy and the appliance, so it is destroyed after them on every
            // return from here.
            ServiceHost host;
            host.driver.set("mode", "live");
            std::filesystem::create_directories(std::string(kServiceWorkingDir) + "/bin");
            std::filesystem::copy_file(SNAPTOOL_BIN, std::string(kServiceWorkingDir) + "/bin/snaptool");
            const std::unique_ptr<ProxyOnlyHost> proxyOnly = makeHost ? makeHost() : nullptr;
            const std::unique_ptr<ApplianceProgram> appliance =
                proxyOnly ? proxyOnly->startAppliance("/tmp/appliance", applianceOptions)
                          : std::make_unique<ApplianceProgram>("/tmp/appliance", applianceOptions);
            // Must come before the start, because the daemon gets its environment from this
            // process when it is launched.
            ASSERT_EQ(::setenv("DEDUP_SERVER_ADDRESS", appliance->address("dedup-address").c_str(), 1), 0);
            host.start();
            if (connect) {
                connect(host, *appliance);
            } else {
                registerWith(*appliance, proxyOnly ? proxyOnly->proxyInfo() : Json::Value());
            }
            // A fatal failure inside a helper returns only from that helper, so it is checked here
            // and again after the body.
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            std::string stored;
            body(host, *appliance, proxyOnly.get(), stored);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            ASSERT_FALSE(stored.empty()) << "a version is stored; the service's log:\n"
                                         << palisor::testing::readFile(kServiceLog);
            // The restore is done by a separate program that talks to the backup server, so the
            // body may already have stopped the daemon.
            appliance->run("serve-restore", "served");
            const std::string backup = appliance->address("backup");
            std::vector<std::string> restore = {RESTORE_VERSION_BIN,
                                                "--server",
                                                backup,
                                                "--path",
                                                stored,
                                                "--out",
                                                restored,
                                                "--ca",
                                                appliance->address("backup-ca")};
            // The backup may have opened tunnels to the same address, so only an increase shows
            // that the restore used the proxy.
            const size_t tunnelsBefore = proxyOnly ? proxyOnly->tunnelsTo(backup) : 0;
            if (proxyOnly) {
                restore.insert(restore.end(), {"--proxy", proxyOnly->url()});
            }
            const palisor::testing::CommandOutput read = palisor::testing::runCommand(restore);
            EXPECT_EQ(read.status, 0) << read.err;
            if (proxyOnly) {
                EXPECT_GT(proxyOnly->tunnelsTo(backup), tunnelsBefore)
                    << "the restore's streams went through the proxy";
            }
        });
        // Also catches an early return from the steps above, before a loop device is opened on a
        // missing file.
        ASSERT_TRUE(std::filesystem::exists(restored));
        const palisor::testing::LoopDevice original(disk.imageOf("sda"));
        const palisor::testing::LoopDevice copy(restored);
        std::filesystem::create_directories("/tmp/original");
        std::filesystem::create_directories("/tmp/copy");
        // A read-only ext4 mount would still replay the journal; "noload" prevents that, so the
        // images are compared as they are.
        const palisor::testing::ScopedMount originalMount(original.path(), "/tmp/original", "ext4", MS_RDONLY,
                                                          "noload");
        const palisor::testing::ScopedMount copyMount(copy.path(), "/tmp/copy", "ext4", MS_RDONLY, "noload");
        // Both directions are needed, as each call finds only what is missing from its second
        // directory.
        expectSameFiles("/tmp/original", "/tmp/copy");
        expectSameFiles("/tmp/copy", "/tmp/original");
    });
}

} // namespace

void backUpTheSystemDisk(const std::function<void(ServiceHost&, ApplianceProgram&, std::string& stored)>& body,
                         const std::vector<std::string>& applianceOptions)
{
    // Without a proxy or a connect function, the appliance runs in this network and the daemon is
    // registered directly.
    backUpTheSystemDiskReached(
        nullptr, nullptr,
        [&](ServiceHost& host, ApplianceProgram& appliance, const ProxyOnlyHost*, std::string& stored) {
            body(host, appliance, stored);
        },
        applianceOptions);
}

void backUpTheSystemDiskConnectedBy(
    const Connect& connect, const std::function<void(ServiceHost&, ApplianceProgram&, std::string& stored)>& body)
{
    // `connect` takes the place of registerWith and has to leave the daemon registered before
    // `body` runs.
    backUpTheSystemDiskReached(nullptr, connect,
                               [&](ServiceHost& host, ApplianceProgram& appliance, const ProxyOnlyHost*,
                                   std::string& stored) { body(host, appliance, stored); },
                               {});
}

void backUpTheSystemDiskThroughAProxy(
    const std::function<std::unique_ptr<ProxyOnlyHost>()>& makeHost,
    const std::function<void(ServiceHost&, ApplianceProgram&, const ProxyOnlyHost&, std::string& stored)>& body)
{
    // `makeHost` must return a host, since the body receives it by reference.
    backUpTheSystemDiskReached(makeHost, nullptr,
                               [&](ServiceHost& host, ApplianceProgram& appliance, const ProxyOnlyHost* proxyOnly,
                                   std::string& stored) { body(host, appliance, *proxyOnly, stored); },
                               {});
}

} // namespace service_test
