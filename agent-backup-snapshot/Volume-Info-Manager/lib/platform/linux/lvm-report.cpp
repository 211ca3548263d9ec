/*
 * Runs one LVM reporting command and turns its JSON answer into a vector of rows. The exit code
 * and output size are checked before the text is parsed, then the rows are taken from the first
 * element of the "report" array, under the key given by kind. A failure at any step gives nullopt,
 * while a report without rows gives an empty vector, so callers can tell a failed tool from a host
 * that has no LVM.
 */
#include "platform/linux/lvm-report.h"

#include <agent-backup-utils/platform/unix/executor.h>
#include <agent-backup-utils/utils/utils.h>

#include "json-fields.h"

namespace lvm_report {

namespace {

// Reports of a host's groups are a few KiB; anything far larger is not parsed.
constexpr size_t kMaxReportBytes = 16u << 20;

} // namespace

std::optional<std::vector<Json::Value>> rows(const std::string& tool, const std::string& kind,
                                             const std::string& fields)
{
    const std::atomic<bool> abort{false};
    agentbackuputils::Executor executor;
    executor.setAbortflag(&abort);
    const agentbackuputils::CmdResult result = executor.executeArgv(
        {tool, "--reportformat", "json", "--units", "b", "--nosuffix", "-o", fields}, 1, 0, false, false);
    if (result.return_code != 0 || result.output.size() > kMaxReportBytes) {
        return std::nullopt;
    }
    Json::Value report;
    if (!agentbackuputils::JsonUtils::FromString(result.output, &report, nullptr)) {
        return std::nullopt;
    }
    const Json::Value& reports = vim_json::member(report, "report");
    if (!reports.isArray() || reports.empty()) {
        return std::nullopt;
    }
    const Json::Value& list = vim_json::member(reports[0], kind.c_str());
    if (!list.isArray()) {
        return std::nullopt;
    }
    // Copies the rows, because the parsed document is local and ends with this call.
    return std::vector<Json::Value>(list.begin(), list.end());
}

} // namespace lvm_report
