#include "agent-backup-utils/utils/file-utils.h"

#include <json/value.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "agent-backup-utils/platform/process-util.h"
#include "agent-backup-utils/utils/log.h"
#include "agent-backup-utils/utils/utils.h"

namespace agentbackuputils {

namespace {
constexpr const char* kComponent = "default_component";
} // namespace

void removeFile(const std::filesystem::path& path)
{
    if (!std::filesystem::exists(path)) {
        AB_LOG_WARNING(kComponent, "File does not exist, file: %s", path.c_str());
        return;
    }
    if (!std::filesystem::remove(path)) {
        throw std::runtime_error("delete file failed");
    }
}

bool waitForPath(const std::string& path, int count)
{
    for (int waited = 0;; ++waited) {
        std::error_code error;
        if (std::filesystem::exists(path, error)) {
            return true;
        }
        if (waited >= count) {
            return false;
        }
        sleep(1000);
    }
}

bool verifyMacConfig(const std::string& path, const std::string& expected, std::string& value)
{
    try {
        const Json::Value config = JsonUtils::ReadOneJSONFromFile(path);
        std::string text = config["value"].asString();
        if (text.empty()) {
            AB_LOG_ERR(kComponent, "Empty MAC UUID value, aborted.\n");
            return false;
        }
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        const std::string type = config["type"].asString();
        if (type != "mac") {
            AB_LOG_ERR(kComponent, "Unknown type: %s\n", type.c_str());
            return false;
        }
        if (text != expected) {
            AB_LOG_ERR(kComponent, "Config value(%s) is not matched)!\n", text.c_str());
            return false;
        }
        value = text;
        return true;
    } catch (const Json::Exception& e) {
        AB_LOG_ERR(kComponent, "Json parse error: %s\n", e.what());
        return false;
    }
}

void writeMacConfig(const std::string& path, const std::string& value)
{
    Json::Value config(Json::objectValue);
    config["type"] = "mac";
    config["value"] = value;
    JsonUtils::WriteJSONToFile(path, {config});
}

} // namespace agentbackuputils
