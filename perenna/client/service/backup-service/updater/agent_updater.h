// Replaces the installed agent with the build the management server expects: downloads the installer archive into
// a private directory under "/tmp", checks it against the release's signed manifest, unpacks it, runs its
// "install.run" and removes the directory again. While an update is under way the server and the key-value store
// know it and backups are held back; failures reach the user as activity log entries, at most one per 24 hours.
#pragma once

#include <json/value.h>

#include <string>
#include <utility>

#include "updater/agent_update_callbacks.h"

namespace agentbackuputils::process {
class SubProcess;
}

class AgentUpdater {
public:
    // Kinds of recordUpdateFailure.
    static constexpr int kFailureGeneral = 0;
    static constexpr int kFailureSignature = 1;

    // The release the server offers: "installer"."name", "checksum", "manifest" and "signature" of its upgrade
    // information, and the build it announces ("version"."build_number").
    struct InstallerInfo {
        std::string name;
        std::string checksum;
        std::string manifest;
        std::string signature;
        int announcedBuild = 0;
    };

    AgentUpdater() = default;
    explicit AgentUpdater(AgentUpdateCallbacks callbacks) : _callbacks(std::move(callbacks)) {}

    // One attempt. Returns when updates are forbidden, the agent is new enough or the installer exited with 0;
    // throws Vyre::Agent::InternalError "Failed to update agent" when the attempt failed, and passes on a failed
    // server call's exception, among them an upgrade information without "data"."version" (AnswerCheckRuns logs the
    // first of a run), which the async worker tries again as after a 502.
    void update();
    // Locally, on the server (errors logged only) and in the key-value store.
    void setUpgradingStatus(bool updating);
    // At most once per 86400 seconds: the time under "agent_update_failed_time" and activity entry 7149 (kind 1)
    // or 7016.
    void recordUpdateFailure(int kind);

    bool isUpdateForbidden();
    // True only when the manifest's signature holds under the trusted key and the manifest names this archive
    // (SHA-256), this platform and the announced build, newer than the running one; each refusal is logged.
    bool verifyInstallerSignature(const std::string& path, const InstallerInfo& installer);
    // Unpacks the archive beside itself and runs "install.run" there in a session of its own; 0 when it exited
    // with 0, else -1.
    int runInstaller(const std::string& installerPath);
    // 0 when the started child exited with 0 (or ended otherwise unnoticed), -1 for another exit code or a signal.
    int waitChild(agentbackuputils::process::SubProcess& child, const std::string& name);

private:
    enum class Upgrade { NotNeeded, Needed, Unreadable };

    // Unreadable is logged; with Needed the installer to fetch is filled in.
    Upgrade readUpgradeInfo(const Json::Value& data, InstallerInfo& installer);
    // 1 when the installer ran and exited with 0, else -1; a failed server call throws.
    int downloadAndInstall(const Json::Value& query, const InstallerInfo& installer);

    AgentUpdateCallbacks _callbacks;
};
