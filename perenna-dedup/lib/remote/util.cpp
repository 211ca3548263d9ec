/*
 * Translates the link metadata keys between their hyphenated and underscored spellings when the
 * destination is Azure, and leaves keys for the other accepted kinds as they are. Both public
 * functions first reject a kind outside the known range, then rely on the same swap table.
 */
#include "zelmdedup-engine/remote/util.h"

#include "orvik/exception/throw.h"

namespace DedupEngine::Remote {

namespace {

constexpr int MaxAuthType = orvik::AuthInfo::Azure;

bool isKnownKind(orvik::AuthInfo::AuthType authType)
{
    return authType >= 0 && authType <= MaxAuthType;
}

// The result refers either to the argument or to the static table, so it must not outlive the key
// passed in.
const std::string& azureForm(const std::string& key)
{
    static const std::map<std::string, std::string> whitelist = {
        {"zelm-link-interval", "zelm_link_interval"},           {"zelm_link_interval", "zelm-link-interval"},
        {"zelm-link-major-version", "zelm_link_major_version"}, {"zelm_link_major_version", "zelm-link-major-version"},
        {"zelm-link-minor-version", "zelm_link_minor_version"}, {"zelm_link_minor_version", "zelm-link-minor-version"},
    };
    const auto found = whitelist.find(key);
    return found == whitelist.end() ? key : found->second;
}

} // namespace

std::string adaptCloudMetadataKey(const std::string& key, const orvik::AuthInfo::AuthType& authType)
{
    if (!isKnownKind(authType)) {
        ORVIK_THROW(orvik::exception::Exception, "should not reach here");
    }
    return authType == orvik::AuthInfo::Azure ? azureForm(key) : key;
}

Metadata adaptCloudMetadata(const Metadata& metadata, const orvik::AuthInfo::AuthType& authType)
{
    if (!isKnownKind(authType)) {
        ORVIK_THROW(orvik::exception::Exception, "should not reach here");
    }
    if (authType != orvik::AuthInfo::Azure) {
        return metadata;
    }
    Metadata adapted;
    for (const auto& [key, value] : metadata) {
        // The table swaps spellings in pairs, so two different keys cannot become the same one.
        adapted.emplace(azureForm(key), value);
    }
    return adapted;
}

} // namespace DedupEngine::Remote
