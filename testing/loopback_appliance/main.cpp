// The appliance on loopback as one program: the management service's REST half over HTTPS on 127.0.0.1 and the
// stateful backup server over TLS on the same port of 127.0.0.2 (the agent reaches its repository server on the
// management service's port, at the address DEDUP_SERVER_ADDRESS names), each with a certificate authority made at
// start, and the backup server's repository mirrored on disk. Prints its addresses and the authorities' files, then
// takes one command a line on standard input until it closes:
//   backup-now     the next event pull answers the web console's "backup now" (for the one plan it serves)
//   files          "file <path> <bytes>" for each stored version, then "end"
//   stats          "stats sent-bytes <n> stored-chunks <n>": what reached the data channel, chunks stored
//   serve-restore  writes the data channel's files into the repository folder and lets restore reads serve them
//   palisor-loopback-appliance --dir <folder>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "orvik/grpc/channel.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/test_certificates.h"

namespace {

using palisor::testing::LoopbackHttpServer;
using palisor::testing::LoopbackManagementRest;

// A long poll that the server answers once a second: the agent then pulls the waiting events.
constexpr std::chrono::milliseconds PollWait{1000};
constexpr const char* BackupServerHost = "127.0.0.2";
constexpr const char* CertificatePath = "/agent-backup/v1/certificate";
constexpr const char* RunningTaskPath = "/agent-backup/v1/agent/running-task";
constexpr const char* DedupTokenPath = "/agent-backup/v1/backup/dedup-token";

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

// One plan with one daily task of the system volumes, for the device the registration creates.
LoopbackManagementRest::Answer backupPlans(uint64_t deviceId, std::string& route)
{
    route = std::string(LoopbackManagementRest::DevicePath) + "/" + std::to_string(deviceId) + "/backup-plan";
    Json::Value task;
    task["uuid"] = "demo-task";
    // The system volumes, the scope a new plan gets in the web console; a task without one backs up nothing.
    task["source_type"] = 2;
    task["sched_content"]["schedule_setting_type"] = 1;
    Json::Value& time = task["sched_content"]["time"];
    time["repeat_type"] = 1;
    for (int day = 0; day < 7; ++day) {
        time["run_weekday"].append(day);
    }
    time["run_hour"] = 2;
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

class Appliance {
public:
    explicit Appliance(const std::filesystem::path& dir)
        : _dir(dir), _authority("loopback appliance CA"),
          _certificate(_authority.issueServerCertificate({orvik::Grpc::AgentDestinationServerName})),
          _server(palisor::testing::LoopbackBackupServer::Tls{_certificate.certificatePem, _certificate.privateKeyPem},
                  BackupServerHost),
          _service(_server), _management({LoopbackHttpServer::Host}, _server.port())
    {
        std::filesystem::create_directories(_dir / "repository");
        ::chmod((_dir / "repository").c_str(), 0700);
        palisor::testing::writeFile(_dir / "backup-ca.pem", _authority.certificatePem());
        std::filesystem::copy_file(_management.caFile(), _dir / "management-ca.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        _management.serveApplianceLogin();
        const LoopbackManagementRest::DeviceAccount device;
        _management.serveDeviceRoutes(device);
        std::string planRoute;
        const LoopbackManagementRest::Answer plans = backupPlans(device.deviceId, planRoute);
        _management.setStanding("GET", planRoute, plans);
        Json::Value noRunningTasks;
        noRunningTasks["data"]["running_tasks"] = Json::Value(Json::arrayValue);
        _management.setStanding("GET", RunningTaskPath, LoopbackManagementRest::json(noRunningTasks));
        _management.serveServerEvents(PollWait);
        Json::Value certificate;
        certificate["data"]["certificate"] = pemBody(_authority.certificatePem());
        _management.setStanding("GET", CertificatePath, LoopbackManagementRest::json(certificate));
        serveBackupJobRoutes(device.deviceId);
        _tokenIssuer = std::jthread(
            [this, account = device.mainAccountId](const std::stop_token& stop) { issueTokens(stop, account); });
    }

    // What a backup job asks of the management service, answered as a server that accepts it.
    void serveBackupJobRoutes(uint64_t deviceId)
    {
        Json::Value started;
        started["data"]["running_task_id"] = 31;
        started["data"]["version_uuid"] = "version-1";
        started["data"]["result_uuid"] = "result-1";
        _management.setStanding("POST", "/agent-backup/v1/backup/start", LoopbackManagementRest::json(started));
        Json::Value bases;
        bases["data"]["base_objects"] = Json::Value(Json::objectValue);
        _management.setStanding("GET", "/agent-backup/v1/backup/base-object", LoopbackManagementRest::json(bases));
        const auto accepted = LoopbackManagementRest::json(Json::Value(Json::objectValue));
        _management.setStanding("POST", "/agent-backup/v2/agent/device-spec", accepted);
        _management.setStanding("POST", "/agent-backup/v1/device/" + std::to_string(deviceId) + "/progress", accepted);
        _management.setStanding("PATCH", "/agent-backup/v1/agent/snapshot-time", accepted);
        _management.setStanding("PATCH", "/agent-backup/v1/agent/target-object", accepted);
        Json::Value finished;
        finished["data"]["backup_status"] = 2;
        _management.setStanding("POST", "/agent-backup/v1/backup/finish", LoopbackManagementRest::json(finished));
        Json::Value token;
        token["data"]["support_dedup_resume"] = true;
        _management.setStanding("POST", DedupTokenPath, LoopbackManagementRest::json(token));
    }

    // As the server does: a requested stream token comes with the running task, which the agent is told to fetch;
    // once the backup finished, the task is no longer running.
    void issueTokens(const std::stop_token& stop, uint64_t mainAccountId)
    {
        size_t tokensAsked = 0;
        size_t finished = 0;
        for (; !stop.stop_requested(); std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
            const size_t asked = _management.requestsTo("POST", DedupTokenPath).size();
            const size_t finishes = _management.requestsTo("POST", "/agent-backup/v1/backup/finish").size();
            if (asked == tokensAsked && finishes == finished) {
                continue;
            }
            Json::Value tasks;
            tasks["data"]["running_tasks"] = Json::Value(Json::arrayValue);
            if (asked > tokensAsked) {
                tasks["data"]["running_tasks"].append(runningTask(mainAccountId));
            }
            tokensAsked = asked;
            finished = finishes;
            _management.setStanding("GET", RunningTaskPath, LoopbackManagementRest::json(tasks));
            Json::Value event;
            event["action"] = "update_running_task";
            event["event_id"] = static_cast<Json::UInt64>(1000000 + tokensAsked + finished);
            Json::Value list(Json::arrayValue);
            list.append(event);
            _management.script("POST", LoopbackManagementRest::EventPath, {LoopbackManagementRest::events(list)});
        }
    }

    static Json::Value runningTask(uint64_t mainAccountId)
    {
        Json::Value task;
        task["id"] = 31;
        task["type"] = 1;
        task["status"] = 1;
        task["version_uuid"] = "version-1";
        task["result_uuid"] = "result-1";
        task["main_account_id"] = static_cast<Json::UInt64>(mainAccountId);
        task["dedup_stream_token"] = "loopback-stream-token";
        task["backup_task"]["trigger_type"] = 0;
        task["backup_task"]["trigger_event"] = 0;
        task["backup_task"]["plan_task_uuid"] = "demo-task";
        return task;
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
        } else if (command == "files") {
            for (const std::string& path : _service.filePaths()) {
                const auto stored = _service.file(path);
                std::cout << "file " << path << " " << (stored && stored->eofSize ? *stored->eofSize : -1) << "\n";
            }
            std::cout << "end" << std::endl;
        } else if (command == "stats") {
            uint64_t sent = 0;
            for (const std::string& path : _server.dataChannel().filePaths()) {
                sent += _server.dataChannel().file(path).value_or("").size();
            }
            std::cout << "stats sent-bytes " << sent << " stored-chunks " << _service.storedChunkCount() << std::endl;
        } else if (command == "serve-restore") {
            const std::vector<std::string> paths = _server.dataChannel().filePaths();
            for (const std::string& path : paths) {
                const std::filesystem::path target = _dir / "repository" / path;
                std::filesystem::create_directories(target.parent_path());
                palisor::testing::writeFile(target, _server.dataChannel().file(path).value_or(""));
            }
            _service.serveBucketsFrom(_dir / "repository");
            std::cout << "served " << paths.size() << " files" << std::endl;
        } else if (!command.empty()) {
            std::cout << "unknown command " << command << std::endl;
        }
    }

private:
    const std::filesystem::path _dir;
    palisor::testing::TestCertificateAuthority _authority;
    palisor::testing::TestCertificateAuthority::ServerCertificate _certificate;
    palisor::testing::LoopbackBackupServer _server;
    palisor::testing::StatefulBackupService _service;
    LoopbackManagementRest _management;
    // Last: it stops before what it reads goes away.
    std::jthread _tokenIssuer;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::string(argv[1]) != "--dir") {
        std::fprintf(stderr, "usage: %s --dir <folder>\n", argv[0]);
        return 2;
    }
    try {
        Appliance appliance(argv[2]);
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
