// The status, summary and certificate views and the prompt questions of CliOutput.
#include <cstdio>
#include <ctime>

#include "agent-backup-utils/utils/utils.h"
#include "output/cli_output.h"
#include "output/reply_fields.h"
#include "output/ui_text.h"
#include "output/view_text.h"
#include "prompt/prompt_kinds.h"

namespace {

constexpr const char* kNoTime = " - ";
// The detail of a backup that waits to resume; the message table has no text for it.
constexpr const char* kWaitingToResume = "Waiting to resume until ";
constexpr uint64_t kKiloLimit = 1000;
constexpr uint64_t kMegaLimit = 1000ULL << 10;
constexpr uint64_t kGigaLimit = 1000ULL << 20;
constexpr uint64_t kTeraLimit = 1000ULL << 30;

std::string timeOrNone(const Json::Value& seconds)
{
    const uint64_t value = reply::unsignedInteger(seconds);
    return value == 0 ? kNoTime : CliOutput::formatTime(value);
}

struct StateLine {
    std::string word;
    std::string detail;
};

StateLine stateOf(int statusClass, const Json::Value& content, std::string& nextBackup)
{
    const bool hasError = !reply::member(content, "error").isNull();
    const uint64_t resumeTime = reply::unsignedInteger(reply::member(content, "resume_time"));
    StateLine state;
    switch (statusClass) {
    case reply::kError:
        state = {ui::text(127), CliOutput::replyErrorText(content)};
        break;
    case reply::kRestoring:
        state = {ui::text(483), CliOutput::transferText(reply::member(content, "transfer"))};
        nextBackup = kNoTime;
        break;
    case reply::kBackingUp:
        // A backup that waits to resume moves no data until then.
        state = resumeTime == 0 ? StateLine{ui::text(3), CliOutput::transferText(reply::member(content, "transfer"))}
                                : StateLine{ui::text(482), kWaitingToResume + CliOutput::formatTime(resumeTime)};
        nextBackup = kNoTime;
        break;
    case reply::kIdle:
        state = hasError ? StateLine{ui::text(127), CliOutput::replyErrorText(content)}
                         : StateLine{ui::text(108),
                                     CliOutput::lastBackupResultText(reply::member(content, "last_backup_result"))};
        break;
    default:
        break;
    }
    if (!reply::flag(reply::member(content, "connected")) && !(statusClass == reply::kError && hasError)) {
        state = {ui::text(127), ui::text(123)};
    }
    return state;
}

} // namespace

std::string CliOutput::formatTime(uint64_t seconds)
{
    const auto time = static_cast<time_t>(seconds);
    struct tm local {};
    char text[32] = {};
    if (::localtime_r(&time, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) {
        return kNoTime;
    }
    return text;
}

std::string CliOutput::formatSize(uint64_t bytes)
{
    if (bytes >= kTeraLimit) {
        return agentbackuputils::argReplace("%.2lf TB", static_cast<double>(bytes >> 30) / 1024);
    }
    if (bytes >= kGigaLimit) {
        return agentbackuputils::argReplace("%.2lf GB", static_cast<double>(bytes >> 20) / 1024);
    }
    if (bytes >= kMegaLimit) {
        return agentbackuputils::argReplace("%.2lf MB", static_cast<double>(bytes >> 10) / 1024);
    }
    if (bytes >= kKiloLimit) {
        return agentbackuputils::argReplace("%.2lf KB", static_cast<double>(bytes) / 1024);
    }
    return agentbackuputils::argReplace("%.2lf Bytes", static_cast<double>(bytes));
}

std::string CliOutput::transferText(const Json::Value& transfer)
{
    return formatSize(reply::unsignedInteger(reply::member(transfer, "transfer"))) + " / " +
           formatSize(reply::unsignedInteger(reply::member(transfer, "total"))) + " (" +
           formatSize(reply::unsignedInteger(reply::member(transfer, "speed"))) + "/s)";
}

std::string CliOutput::lastBackupResultText(const Json::Value& lastBackup)
{
    switch (reply::integer(reply::member(lastBackup, "last_backup_status"))) {
    case 2:
        return ui::text(106);
    case 3:
        return ui::text(109);
    case 4:
        return ui::text(107);
    case 5:
        return ui::text(66);
    default:
        return {};
    }
}

void CliOutput::printStatus(const Json::Value& connection, const Json::Value& status, const Json::Value&)
{
    if (_quiet != 0) {
        return;
    }
    const Json::Value& server = reply::member(connection, "connection");
    const std::string address =
        reply::text(reply::member(server, "dp_name")) + "(" + reply::text(reply::member(server, "dp_ip")) + ")";
    const Json::Value& content = reply::member(status, "content");
    std::string nextBackup = timeOrNone(reply::member(content, "next_backup_time"));
    const std::string lastBackup =
        timeOrNone(reply::member(reply::member(content, "last_backup_result"), "last_backup_time"));
    StateLine state = stateOf(reply::statusClass(status), content, nextBackup);
    if (!state.detail.empty()) {
        state.detail = " - " + state.detail;
    }
    print("%s: %-13s\n", ui::text(471).c_str(), address.c_str());
    print("%s %-13s \t\t %s %s\n", ui::text(96).c_str(), lastBackup.c_str(), ui::text(97).c_str(), nextBackup.c_str());
    print("%s: %s%s\n\n", ui::text(481).c_str(), state.word.c_str(), state.detail.c_str());
    print("%s\n", ui::text(223).c_str());
}

void CliOutput::printSummary(const Json::Value& login)
{
    Json::Value copy = login;
    sanitizeJson(copy);
    const auto field = [&copy](const char* key) { return reply::text(reply::member(copy, key)); };
    print("\n[Summary]:\n");
    print("%s %s(%s)\n", ui::text(182).c_str(), field("OVXName").c_str(), field("ovx_ip").c_str());
    print("%s %s(%s)\n", ui::text(184).c_str(), field("DPName").c_str(), field("dp_ip").c_str());
    print("%s %s\n", ui::text(179).c_str(), reply::integer(reply::member(copy, "backup_type")) == 2 ? "PC" : "Server");
    print("%s %s\n", ui::text(149).c_str(), field("PlanName").c_str());
    print("%s\n", ui::text(176).c_str());
    const Json::Value& tasks = reply::member(copy, "Task");
    if (!tasks.isArray()) {
        return;
    }
    int number = 0;
    for (const Json::Value& task : tasks) {
        print("\t Task %d:\n", ++number);
        print("\t\t %s %s\n", ui::text(151).c_str(), scheduleText(task).c_str());
        print("\t\t %s %s\n", ui::text(178).c_str(), scopeText(task).c_str());
    }
}

void CliOutput::printCertificate(const Json::Value& certificate)
{
    Json::Value copy = certificate;
    sanitizeJson(copy);
    const auto field = [&copy](const char* key) { return reply::text(reply::member(copy, key)); };
    std::printf("\n%s\n%s\n\n%s\n", ui::text(130).c_str(), ui::text(272).c_str(), ui::text(273).c_str());
    std::printf("\u2022 %s\n", ui::text(274, {field("subject")}).c_str());
    std::printf("\u2022 %s\n", ui::text(275, {field("issuer")}).c_str());
    std::printf("\u2022 %s\n", ui::text(271, {certificateDate(field("expire_date"))}).c_str());
    std::printf("\n%s\n", ui::text(276).c_str());
    std::fflush(stdout);
}

void CliOutput::printPrompt(int kind, const Json::Value& context)
{
    if (kind == prompt::kCertificate) {
        printCertificate(context);
        return;
    }
    const int id = prompt::questionTextId(kind);
    if (id >= 0) {
        std::printf("%s ", ui::text(id).c_str());
        std::fflush(stdout);
    }
}

void CliOutput::printRetryPrompt(int kind)
{
    const int id = prompt::retryTextId(kind);
    if (id >= 0) {
        std::printf("%s ", ui::text(id).c_str());
        std::fflush(stdout);
    }
}
