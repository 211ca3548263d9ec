#include "updater/installer_manifest.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>

#include "perenna-client/base/component_log.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr size_t kSha256HexLength = 64;
constexpr size_t kMaxBuildDigits = 9;

bool isDigits(const std::string& text, size_t maxLength)
{
    if (text.empty() || text.size() > maxLength) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool isLowerHex(const std::string& text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return text.size() == kSha256HexLength;
}

} // namespace

bool InstallerManifest::parse(const std::string& text, InstallerManifest& manifest)
{
    Json::Value root;
    std::string errors;
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
        PERENNA_LOG_ERROR(kComponent, "Installer manifest is not a JSON object");
        return false;
    }
    const Json::Value& hash = root["archive_sha256"];
    const Json::Value& build = root["build_number"];
    const Json::Value& platform = root["platform_type"];
    if (!hash.isString() || !isLowerHex(hash.asString())) {
        PERENNA_LOG_ERROR(kComponent, "Installer manifest member \"archive_sha256\" is not a SHA-256 in hexadecimal");
        return false;
    }
    if (!build.isString() || !isDigits(build.asString(), kMaxBuildDigits)) {
        PERENNA_LOG_ERROR(kComponent, "Installer manifest member \"build_number\" is not decimal text");
        return false;
    }
    if (!platform.isInt()) {
        PERENNA_LOG_ERROR(kComponent, "Installer manifest member \"platform_type\" is not an integer");
        return false;
    }
    manifest.archiveSha256 = hash.asString();
    manifest.buildNumber = std::stoi(build.asString());
    manifest.platformType = platform.asInt();
    return true;
}
