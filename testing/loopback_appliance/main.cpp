// The appliance on loopback as one program: the management service's REST half over HTTPS on 127.0.0.1 and the
// stateful backup server over TLS on the same port of 127.0.0.2 (the agent reaches its repository server on the
// management service's port, at the address DEDUP_SERVER_ADDRESS names), each with a certificate authority made at
// start, and the backup server's repository mirrored on disk. Prints its addresses and the authorities' files, then
// takes one command a line on standard input until it closes:
//   backup-now     the next event pull answers the web console's "backup now" (for the one plan it serves)
//   files          "file <path> <bytes>" for each stored version, then "end"
//   stats          "stats sent-bytes <n> stored-chunks <n> read-bytes <n>": what reached the data channel, chunks
//                  stored, what the finished backups read
//   serve-restore  writes the data channel's files into the repository folder and lets restore reads serve them
//   hold <rpc>     the backup server holds the calls of its backup stream's <rpc> (DedupQuery: a backup's data once its
//                  image is open; OpenFile: the image's open), unanswered, until release or the end; "holding <rpc>"
//   held <rpc>     "held <n>": the calls waiting at that hold
//   release <rpc>  the held calls are answered now, and the next ones at once; "released"
//   link <bytes-per-second>
//                  the backup server's data channel takes the uploads' data at that pace from now on, as over a slow
//                  link (0: as fast as it comes, the default); a stall ends; "link <bytes-per-second>"
//   stall-after <bytes>
//                  once the data channel has taken that many more bytes of upload data, it takes nothing more, as a
//                  link whose path died, until the next link command; "stalling after <bytes>"
//   stalled        "stalled <n>": the upload pieces waiting at that stall
//   hold <method> <path>, release <method> <path>
//                  the same for a route of the management service: it takes the requests and answers none until
//                  released, as an appliance whose network went away after they came
//   cut <method> <path>
//                  the requests that route holds now lose their connection without an answer, as when a reset or the
//                  agent's own time-out ends them; later ones are held still; "cut"
//   refuse POST /agent-backup/v1/backup/finish <status> [<error code>] [resent]
//                  the finish reports are refused from now on with HTTP <status> and, where given, the backup server's
//                  error code (8193 running task not found, 32773 invalid plan task, ...): with "resent" those of a
//                  version the server took already, as one that ended the version's task then; otherwise each report
//                  of the current backup, whose task the server drops at the first, as after an administrator removed
//                  it on the console: the next backup gets a new one; "refusing"
//   tell <action>  the next event pull tells the agent that server event (such as update_running_task); "told"
//   events         "events <n>": the server events sent and not yet reported done by the agent
//   serve-plan     with --withhold-plan: the plan route answers the plan from now on, and the next event pull tells
//                  the agent to fetch it; "serving plan"
//   requests <method> <path> [<text>]
//                  "requests <n>": how many requests the management service took on that route (whose body holds
//                  <text>)
//   unrouted       "unrouted <method> <path>" for each route the management service answered with its 404 "no
//                  route" (each once, in the order first asked), then "end"
//   settle <ms>    waits until the management service has taken no request for <ms> but the long polls that wait,
//                  and one waits; "settled"
//   go-away        the management service goes away, as while it restarts: the requests it is answering get 503,
//                  then every connection to its address and port is reset the moment it arrives; "gone"
//   in-front <status> [after <seconds>] [text|empty|json]
//                  something in front of the management service that stays up answers in its place: every request,
//                  those it is answering included, gets that server's page of <status> (at once, or that many seconds
//                  after it came), as a reverse proxy's 502 while the service restarts or its 504 once its own connect
//                  timed out, a rate limiter's 429, a CDN's 52x, a proxy's 408, with 200 a maintenance page, or with
//                  a 3xx a redirect to its status page; or in place of the page, as a load balancer's fixed answer
//                  does, "OK" as text/plain, no body, or a JSON object of its own; "answering <status>"
//   in-front <status> [text|empty|json] once-answered <method> <path>
//                  the same at once, from the moment the management service has answered the next request on that
//                  route, as when the appliance's service restarts right after; "answering <status> once <method>
//                  <path> is answered"
//   come-back      it serves its port again, after go-away or in-front; "back after <n> resets", the connections
//                  reset while it was away
//   in-front-requests
//                  "request <ms> <method> <path>" for each request answered in front of the service, in the order
//                  they came, <ms> after the first, then "end"
//   arrivals <method> <path>
//                  the same lines for each request the management service took on that route
//   upgrading      "upgrading <true|false|unset>": the device's upgrading flag as the agent last set it
//   unfinished forget, unfinished keep
//                  from now on the backup server forgets a file that a stream opened and did not close when that
//                  stream ends, so that the resume task names none; or keeps it for the stream's resume, the default;
//                  the command itself
//   renew-key      the management service's certificate is renewed with a new key: every connection from now on
//                  gets it, and the login hands out its key; "renewed"
// The plan's one task backs up the volume mounted at --volume (a custom-volume task), the system volumes without it.
// With --benchmark the backup server counts and drops what the data channel receives, and the program keeps the
// memory it frees, so that a backup measured against it pays for the agent's work, not for keeping its uploads;
// nothing can be restored then. With
// --withhold-plan the plan route answers no plan until "serve-plan". With --poll-wait a long poll without an event
// is answered after that many seconds, as a real appliance's are, rather than after one. With --cut-polls its
// management service stands behind a gateway whose read time-out is that many seconds: a long poll held longer gets
// the gateway's page of --cut-status (504 unless given; some gateways answer 502 or 503, or a 3xx to a status page of
// their own, which they answer "200 OK" as text/html) then, also while in-front answers the other requests.
//   palisor-loopback-appliance --dir <folder> [--volume <mount path>] [--benchmark] [--withhold-plan]
//                              [--poll-wait <seconds>] [--cut-polls <seconds> [--cut-status <status>]]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent_report_routes.h"
#include "backup_job_routes.h"
#include "orvik/grpc/channel.h"
#include "orvik/os/heap.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/server_beside_management.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/test_certificates.h"

namespace {

using palisor::testing::LoopbackManagementRest;
using palisor::testing::StatefulBackupService;

constexpr const char* BackupServerHost = "127.0.0.2";
constexpr const char* CertificatePath = "/agent-backup/v1/certificate";
constexpr const char* FinishPath = "/agent-backup/v1/backup/finish";
constexpr const char* TaskUuid = "demo-task";
// The body named in an in-front command, none for an unknown word.
std::optional<LoopbackManagementRest::InFrontBody> inFrontBody(const std::string& word)
{
    using Body = LoopbackManagementRest::InFrontBody;
    static const std::map<std::string, Body> bodies = {
        {"text", Body::Text}, {"empty", Body::Empty}, {"json", Body::Json}};
    const auto found = bodies.find(word);
    return found == bodies.end() ? std::nullopt : std::optional<Body>(found->second);
}

// The method and path of "<method> <path>", none for a backup-stream call's name.
std::optional<std::pair<std::string, std::string>> managementRoute(const std::string& words)
{
    const size_t space = words.find(' ');
    if (space == std::string::npos) {
        return std::nullopt;
    }
    return std::make_pair(words.substr(0, space), words.substr(space + 1));
}

// What a gateway may end a poll with at its read time-out: its error page, or a redirect to its status page.
bool isCutStatus(int status)
{
    return (status >= 300 && status <= 399) || (status >= 500 && status <= 599);
}

// A PEM certificate's base64 lines, as the certificate route answers it.
std::string pemBody(const std::string& pem)
{
    std::string body;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("-----", 0) != 0) {
            body += (body.empty() ? "" : "\n") + line;
        }
    }
    return body;
}

// Values of a plan task's "source_type".
constexpr int BackupSourceSystemVolumes = 2;
constexpr int BackupSourceCustomVolumes = 3;

// The hour of the day (UTC) half a day from now: the daily task never runs during a test or the demo, whose backups
// are asked for, while the appliance serves.
int hourHalfADayAway()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    return (utc.tm_hour + 12) % 24;
}

// One plan with one daily task, for the device the registration creates.
LoopbackManagementRest::Answer backupPlans(uint64_t deviceId, const std::string& volume, std::string& route)
{
    route = std::string(LoopbackManagementRest::DevicePath) + "/" + std::to_string(deviceId) + "/backup-plan";
    Json::Value task;
    task["uuid"] = TaskUuid;
    // Without a volume, the system volumes: the scope a new plan gets in the web console.
    task["source_type"] = volume.empty() ? BackupSourceSystemVolumes : BackupSourceCustomVolumes;
    task["custom_volume"] = Json::Value(Json::arrayValue);
    if (!volume.empty()) {
        task["custom_volume"].append(volume);
    }
    task["sched_content"]["schedule_setting_type"] = 1;
    Json::Value& time = task["sched_content"]["time"];
    time["repeat_type"] = 1;
    for (int day = 0; day < 7; ++day) {
        time["run_weekday"].append(day);
    }
    time["run_hour"] = hourHalfADayAway();
    time["run_min"] = 0;
    time["repeat_hour"] = 0;
    Json::Value plan;
    plan["uuid"] = "demo-plan";
    plan["name"] = "Demo plan";
    plan["use_controller_timezone"] = true;
    plan["time_offset"] = 0;
    plan["task"].append(task);
    Json::Value answer;
    answer["data"]["backup_plans"].append(plan);
    return LoopbackManagementRest::json(answer);
}

// "request <ms> <method> <path>" for each request, <ms> after the first one's arrival, then "end".
void printSinceFirst(const std::vector<LoopbackManagementRest::Request>& requests)
{
    for (const LoopbackManagementRest::Request& request : requests) {
        const auto after = request.arrived - requests.front().arrived;
        std::cout << "request " << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " "
                  << request.method << " " << request.path << "\n";
    }
    std::cout << "end" << std::endl;
}

struct Options {
    std::string volume;
    bool benchmark = false;
    bool withholdPlan = false;
    // A long poll that the server answers once a second: the agent then pulls the waiting events.
    std::chrono::seconds pollWait{1};
    // None when zero.
    std::chrono::seconds pollCut{0};
    int pollCutStatus = 504;
};

class Appliance {
public:
    Appliance(const std::filesystem::path& dir, const Options& options)
        : _dir(dir), _authority("loopback appliance CA"),
          _certificate(_authority.issueServerCertificate({orvik::Grpc::AgentDestinationServerName})),
          _ports(palisor::testing::serverBesideManagement([this](int port) {
              return std::make_unique<palisor::testing::LoopbackBackupServer>(
                  palisor::testing::LoopbackBackupServer::Tls{_certificate.certificatePem, _certificate.privateKeyPem},
                  BackupServerHost, port);
          })),
          _server(*_ports.server), _service(_server), _management(*_ports.management),
          _jobs(_management, _server, _service, _device, TaskUuid), _reports(_management, _device.deviceId)
    {
        std::filesystem::create_directories(_dir / "repository");
        ::chmod((_dir / "repository").c_str(), 0700);
        palisor::testing::writeFile(_dir / "backup-ca.pem", _authority.certificatePem());
        std::filesystem::copy_file(_management.caFile(), _dir / "management-ca.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        if (options.benchmark) {
            _server.enterBenchmarkMode();
        }
        _management.serveApplianceLogin();
        _management.serveDeviceRoutes(_device);
        _plans = backupPlans(_device.deviceId, options.volume, _planRoute);
        Json::Value none;
        none["data"]["backup_plans"] = Json::Value(Json::arrayValue);
        _management.setStanding("GET", _planRoute, options.withholdPlan ? LoopbackManagementRest::json(none) : _plans);
        _management.serveServerEvents(options.pollWait);
        _management.cutPollsAt(options.pollCut, options.pollCutStatus);
        Json::Value certificate;
        certificate["data"]["certificate"] = pemBody(_authority.certificatePem());
        _management.setStanding("GET", CertificatePath, LoopbackManagementRest::json(certificate));
    }

    void printAddresses() const
    {
        std::cout << "management " << _management.baseUrl() << "\n"
                  << "management-ca " << (_dir / "management-ca.pem").string() << "\n"
                  << "backup " << _server.address() << "\n"
                  << "dedup-address " << BackupServerHost << "\n"
                  << "backup-ca " << (_dir / "backup-ca.pem").string() << "\n"
                  << "ready" << std::endl;
    }

    void run(const std::string& command)
    {
        if (command == "backup-now") {
            _management.sendBackupNow();
            std::cout << "sent backup-now" << std::endl;
        } else if (command == "serve-plan") {
            _management.setStanding("GET", _planRoute, _plans);
            _management.sendServerEvent("update_task");
            std::cout << "serving plan" << std::endl;
        } else if (command == "files") {
            for (const std::string& path : _service.filePaths()) {
                const auto stored = _service.file(path);
                std::cout << "file " << path << " " << (stored && stored->eofSize ? *stored->eofSize : -1) << "\n";
            }
            std::cout << "end" << std::endl;
        } else if (command == "stats") {
            uint64_t sent = _server.dataChannel().discardedBytes();
            for (const std::string& path : _server.dataChannel().filePaths()) {
                sent += _server.dataChannel().file(path).value_or("").size();
            }
            std::cout << "stats sent-bytes " << sent << " stored-chunks " << _service.storedChunkCount()
                      << " read-bytes " << _jobs.readBytes() << std::endl;
        } else if (command == "serve-restore") {
            const std::vector<std::string> paths = _server.dataChannel().filePaths();
            for (const std::string& path : paths) {
                const std::filesystem::path target = _dir / "repository" / path;
                std::filesystem::create_directories(target.parent_path());
                palisor::testing::writeFile(target, _server.dataChannel().file(path).value_or(""));
            }
            _service.serveBucketsFrom(_dir / "repository");
            std::cout << "served " << paths.size() << " files" << std::endl;
        } else if (command.rfind("hold ", 0) == 0) {
            const std::string rpc = command.substr(std::string("hold ").size());
            if (const auto route = managementRoute(rpc)) {
                _management.holdRoute(route->first, route->second);
            } else {
                _server.hold(StatefulBackupService::streamMethod(rpc));
            }
            std::cout << "holding " << rpc << std::endl;
        } else if (command.rfind("held ", 0) == 0) {
            const std::string rpc = command.substr(std::string("held ").size());
            std::cout << "held " << _server.heldCalls(StatefulBackupService::streamMethod(rpc)) << std::endl;
        } else if (command.rfind("release ", 0) == 0) {
            const std::string rpc = command.substr(std::string("release ").size());
            if (const auto route = managementRoute(rpc)) {
                _management.releaseRoute(route->first, route->second);
            } else {
                _server.release(StatefulBackupService::streamMethod(rpc));
            }
            std::cout << "released" << std::endl;
        } else if (command.rfind("cut ", 0) == 0) {
            const auto route = managementRoute(command.substr(std::string("cut ").size()));
            if (!route) {
                std::cout << "unknown command " << command << std::endl;
                return;
            }
            _management.cutHeld(route->first, route->second);
            std::cout << "cut" << std::endl;
        } else if (command.rfind("refuse ", 0) == 0) {
            refuse(command);
        } else if (command.rfind("tell ", 0) == 0) {
            _management.sendServerEvent(command.substr(std::string("tell ").size()));
            std::cout << "told" << std::endl;
        } else if (command.rfind("link ", 0) == 0) {
            const uint64_t rate = std::stoull(command.substr(std::string("link ").size()));
            _server.dataChannel().limitUploads(rate);
            std::cout << "link " << rate << std::endl;
        } else if (command.rfind("stall-after ", 0) == 0) {
            const uint64_t bytes = std::stoull(command.substr(std::string("stall-after ").size()));
            _server.dataChannel().stallUploadsAfter(bytes);
            std::cout << "stalling after " << bytes << std::endl;
        } else if (command == "stalled") {
            std::cout << "stalled " << _server.dataChannel().stalledPieces() << std::endl;
        } else if (command == "events") {
            std::cout << "events " << _management.undeliveredEvents() << std::endl;
        } else if (command.rfind("requests ", 0) == 0) {
            std::istringstream words(command.substr(std::string("requests ").size()));
            std::string method;
            std::string path;
            std::string text;
            words >> method >> path >> text;
            const auto requests = _management.requestsTo(method, path);
            std::cout << "requests "
                      << std::count_if(requests.begin(), requests.end(),
                                       [&](const LoopbackManagementRest::Request& request) {
                                           return request.body.find(text) != std::string::npos;
                                       })
                      << std::endl;
        } else if (command.rfind("settle ", 0) == 0) {
            _management.waitUntilQuiet(std::chrono::milliseconds(std::stoll(command.substr(7))));
            std::cout << "settled" << std::endl;
        } else if (command == "go-away") {
            _management.goAway();
            std::cout << "gone" << std::endl;
        } else if (command.rfind("in-front ", 0) == 0) {
            std::istringstream words(command.substr(9));
            int status = 0;
            words >> status;
            int seconds = 0;
            std::string method;
            std::string path;
            std::optional<LoopbackManagementRest::InFrontBody> body = LoopbackManagementRest::InFrontBody::Page;
            for (std::string word; body && words >> word;) {
                if (word == "after" && seconds == 0 && words >> seconds && seconds > 0) {
                    continue;
                }
                if (word == "once-answered" && method.empty() && words >> method >> path) {
                    continue;
                }
                body = inFrontBody(word);
            }
            if (status < 200 || status > 599 || !body || (!method.empty() && seconds != 0)) {
                std::cout << "unknown command " << command << std::endl;
                return;
            }
            if (method.empty()) {
                _management.answerInFront(status, std::chrono::seconds(seconds), *body);
                std::cout << "answering " << status << std::endl;
            } else {
                _management.answerInFrontOnceAnswered(method, path, status, *body);
                std::cout << "answering " << status << " once " << method << " " << path << " is answered" << std::endl;
            }
        } else if (command == "in-front-requests") {
            printSinceFirst(_management.answeredInFront());
        } else if (command.rfind("arrivals ", 0) == 0) {
            std::istringstream words(command.substr(9));
            std::string method;
            std::string path;
            words >> method >> path;
            printSinceFirst(_management.requestsTo(method, path));
        } else if (command == "renew-key") {
            _management.renewKey();
            _management.serveApplianceLogin();
            std::cout << "renewed" << std::endl;
        } else if (command == "come-back") {
            const size_t resets = _management.comeBack();
            std::cout << "back after " << resets << " resets" << std::endl;
        } else if (command == "upgrading") {
            const std::optional<bool> upgrading = _reports.upgrading();
            std::cout << "upgrading " << (!upgrading ? "unset" : *upgrading ? "true" : "false") << std::endl;
        } else if (command == "unfinished forget" || command == "unfinished keep") {
            _service.forgetUnfinishedFiles(command == "unfinished forget");
            std::cout << command << std::endl;
        } else if (command == "unrouted") {
            std::set<std::string> shown;
            for (const LoopbackManagementRest::Request& request : _management.unroutedRequests()) {
                const std::string route = request.method + " " + request.path;
                if (shown.insert(route).second) {
                    std::cout << "unrouted " << route << "\n";
                }
            }
            std::cout << "end" << std::endl;
        } else if (!command.empty()) {
            std::cout << "unknown command " << command << std::endl;
        }
    }

private:
    void refuse(const std::string& command)
    {
        std::istringstream words(command.substr(std::string("refuse ").size()));
        std::string method;
        std::string path;
        int status = 0;
        words >> method >> path >> status;
        int code = 0;
        bool resentOnly = false;
        bool valid = method == "POST" && path == FinishPath && status >= 400 && status <= 599;
        for (std::string word; valid && words >> word;) {
            if (word == "resent" && !resentOnly) {
                resentOnly = true;
            } else if (code == 0 && !resentOnly && std::all_of(word.begin(), word.end(), ::isdigit) &&
                       word.size() <= 9) {
                code = std::stoi(word);
            } else {
                valid = false;
            }
        }
        if (!valid) {
            std::cout << "unknown command " << command << std::endl;
            return;
        }
        _jobs.refuseFinishes(code != 0 ? LoopbackManagementRest::backupServerError(status, code)
                                       : LoopbackManagementRest::json(Json::Value(Json::objectValue), status),
                             resentOnly);
        std::cout << "refusing" << std::endl;
    }

    const std::filesystem::path _dir;
    palisor::testing::TestCertificateAuthority _authority;
    palisor::testing::TestCertificateAuthority::ServerCertificate _certificate;
    palisor::testing::ServerBesideManagement<palisor::testing::LoopbackBackupServer> _ports;
    palisor::testing::LoopbackBackupServer& _server;
    palisor::testing::StatefulBackupService _service;
    LoopbackManagementRest& _management;
    const LoopbackManagementRest::DeviceAccount _device;
    palisor::testing::BackupJobRoutes _jobs;
    palisor::testing::AgentReportRoutes _reports;
    std::string _planRoute;
    LoopbackManagementRest::Answer _plans;
};

} // namespace

int main(int argc, char** argv)
{
    std::string dir;
    Options options;
    bool valid = true;
    for (int i = 1; i < argc && valid; ++i) {
        const std::string option = argv[i];
        if (option == "--benchmark") {
            options.benchmark = true;
        } else if (option == "--withhold-plan") {
            options.withholdPlan = true;
        } else if ((option == "--dir" || option == "--volume") && i + 1 < argc) {
            (option == "--dir" ? dir : options.volume) = argv[++i];
        } else if ((option == "--poll-wait" || option == "--cut-polls") && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            (option == "--poll-wait" ? options.pollWait : options.pollCut) = std::chrono::seconds(std::atoi(argv[++i]));
        } else if (option == "--cut-status" && i + 1 < argc && isCutStatus(std::atoi(argv[i + 1]))) {
            options.pollCutStatus = std::atoi(argv[++i]);
        } else {
            valid = false;
        }
    }
    if (!valid || dir.empty()) {
        std::fprintf(stderr,
                     "usage: %s --dir <folder> [--volume <mount path>] [--benchmark] [--withhold-plan]"
                     " [--poll-wait <seconds>] [--cut-polls <seconds> [--cut-status <status>]]\n",
                     argv[0]);
        return 2;
    }
    if (options.benchmark) {
        // Every bucket of a benchmark's backups reaches its data channel.
        palisor::testing::keepFreedMemoryForBenchmarks();
    } else {
        // Each restore read is answered in megabyte buffers that come and go on the thread that serves it.
        orvik::os::keepFreedBuffers();
    }
    try {
        Appliance appliance(dir, options);
        appliance.printAddresses();
        for (std::string command; std::getline(std::cin, command);) {
            appliance.run(command);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "loopback appliance: %s\n", error.what());
        return 1;
    }
    return 0;
}
