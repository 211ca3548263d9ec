// The real palisor-agent-service program, launched as a child in a private mount namespace with its fixed paths on
// tmpfs, the snapshot driver stand-in installed and a stand-in "lsmod" that reports its module loaded; the command
// socket as the command-line client uses it; the loopback appliance program the daemon registers with; and the
// presented host whose system disk the daemon backs up.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "palisor/testing/fake_bin.h"
#include "palisor/testing/fake_snapshot_driver.h"
#include "service_daemon.h"

namespace service_test {

inline const std::string kRunningMarker = std::string(kServiceWorkingDir) + "/data/running";
inline const std::string kServiceLog = std::string(kServiceWorkingDir) + "/data/log/log.txt";
// The first folder of the daemon's fixed search path: the stand-ins for host tools go there.
inline const std::string kHostToolFolder = std::string(kHostToolPath).substr(0, std::string(kHostToolPath).find(':'));
// The fixed paths of the service, "/var/run" being a link to "/run" on the test machines.
inline const std::vector<std::string> kServicePaths = {"/opt/Zelmora/Palisor", "/run", "/usr/local/etc", "/tmp",
                                                       kHostToolFolder};

// Runs the program with its outputs on /dev/null (the daemon keeps the descriptors it was given) and returns the
// exit status of the launching process.
int launchService();

// The test process is the subreaper of the daemons: orphaned daemon processes become its children, so their exit
// statuses can be read. Exited children are collected by pid.
class Children {
public:
    Children();
    // Collects what has exited so far.
    void reap();
    bool exitedWith(int status);
    bool hasExited(pid_t pid);
    int statusOf(pid_t pid) { return _exited.at(pid); }
    // The exit statuses collected so far, for a failure message.
    std::string describe();
    // The children still running, as "name(pid)", but for `except`: what a daemon left behind once it exited.
    std::vector<std::string> running(pid_t except);

private:
    std::map<pid_t, int> _exited;
};

pid_t pidFromFile();

// The answer text, or nullopt when the daemon closed the connection without one.
std::optional<std::string> ask(const std::string& request);
Json::Value askJson(const Json::Value& request);

// The host inside the namespace: the snapshot driver stand-in installed, the stand-ins for host tools in the first
// folder of the daemon's search path ("lsmod" reports the driver's module loaded), the extra authority of the CA
// bundle in place; and the daemon, ended when a failing test leaves it.
struct ServiceHost {
    ServiceHost();
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Launches the program and waits until its daemon serves the socket.
    void start();
    // SIGTERM; the exit status of the daemon, -1 when it did not end within 15 s (it is killed then).
    int stop();

    Children children;
    palisor::testing::FakeSnapshotDriver driver{std::string(kServiceWorkingDir) + "/driver"};
    palisor::testing::FakeBin tools{{"lsmod", "vgs", "pvs", "lvs", "vgcfgbackup"}, kHostToolFolder};
    pid_t pid = -1;
};

// The loopback appliance program as a child: its addresses as it prints them, and one command a line.
class ApplianceProgram {
public:
    // `options` follow "--dir <dir>" on its command line (such as "--benchmark").
    explicit ApplianceProgram(const std::string& dir, const std::vector<std::string>& options = {});
    ~ApplianceProgram();
    ApplianceProgram(const ApplianceProgram&) = delete;
    ApplianceProgram& operator=(const ApplianceProgram&) = delete;

    pid_t pid() const { return _pid; }
    std::string address(const std::string& name) const { return _addresses.at(name); }
    // The lines it answers a command with, the last one starting with `last`.
    std::vector<std::string> run(const std::string& command, const std::string& last);
    // The number its one-line answer to `command` ends with.
    uint64_t count(const std::string& command);
    // The path of the version stored last; empty when none is.
    std::string lastStoredVersion();

private:
    std::string readLine();

    pid_t _pid = -1;
    FILE* _commands = nullptr;
    FILE* _answers = nullptr;
    std::map<std::string, std::string> _addresses;
};

// What the daemon logs when a stop suspends the backup's stream for the next start to resume.
constexpr const char* kSuspended = "service abort, suspend stream for next time resume";

// SIGTERM to the daemon while the appliance holds its backup server's `rpc` calls ("hold <rpc>"): they are answered
// once the backup has seen the stop, as a slow backup server answers in the end. The daemon's exit status, as stop()
// gives it.
int stopWhileHeld(ServiceHost& host, ApplianceProgram& appliance, const std::string& rpc);

// The sign-in the command-line client sends for the management server at `address` (host:port), its certificate
// accepted; one that names a proxy in `proxyInfo` goes through it.
Json::Value signInAt(const std::string& address, const Json::Value& proxyInfo = Json::Value());
// The appliance program's management server as a sign-in names it (host:port).
std::string signInAddressOf(const ApplianceProgram& appliance);

// Registers the daemon with the management server at `address` (host:port) through the socket, as the command-line
// client does; a login that names a proxy in `proxyInfo` goes through it, and the device keeps it.
void registerAt(const std::string& address, const Json::Value& proxyInfo = Json::Value());
void registerWith(const ApplianceProgram& appliance, const Json::Value& proxyInfo = Json::Value());

// The appliance's backup-now reaches the daemon through its long poll; the worker asks for a connection test before
// it runs the task, and that test must find the appliance, or no backup ever starts. Expects the backup to run to its
// end and the daemon to be idle again; returns the version stored last.
std::string backUpNow(ApplianceProgram& appliance);
// backUpNow, then a settled appliance: the service idle and connected, only its long poll waiting (an appliance
// started with --poll-wait holds it). False when the backup failed (the failure is reported).
bool idleAfterFullBackup(ApplianceProgram& appliance);
// backUpNow, its version named in `stored`, then the daemon stopped.
void backUpNowFromTheAppliance(ServiceHost& host, ApplianceProgram& appliance, std::string& stored);

// The statuses the daemon reports until it is idle again after having backed up, each once in order.
std::vector<int> statusesUntilBackedUp();

// Runs `body` on a presented host whose system disk holds known files, with the daemon started (live snapshot
// driver, real `snaptool`) and registered with the appliance program. The version `body` names in `stored` is read back
// with the restore program, and every file of the disk is found in it with the same bytes. `applianceOptions` go to the
// appliance program's command line.
void backUpTheSystemDisk(const std::function<void(ServiceHost&, ApplianceProgram&, std::string& stored)>& body,
                         const std::vector<std::string>& applianceOptions = {});

// Connects the started daemon to the appliance program.
using Connect = std::function<void(ServiceHost&, ApplianceProgram&)>;

// backUpTheSystemDisk with the daemon connected by `connect` instead of a login through the socket.
void backUpTheSystemDiskConnectedBy(
    const Connect& connect, const std::function<void(ServiceHost&, ApplianceProgram&, std::string& stored)>& body);

// The install configuration as the installer leaves it for the install helper: root's, 0600.
void writeInstallConfig(const std::string& text);

class ProxyOnlyHost;

// backUpTheSystemDisk on a host whose only way to the appliance program is the connect proxy of the ProxyOnlyHost
// that `makeHost` makes inside the presented host: the registration's login names the proxy, and the version is
// read back from the appliance's own network.
void backUpTheSystemDiskThroughAProxy(
    const std::function<std::unique_ptr<ProxyOnlyHost>()>& makeHost,
    const std::function<void(ServiceHost&, ApplianceProgram&, const ProxyOnlyHost&, std::string& stored)>& body);

} // namespace service_test
