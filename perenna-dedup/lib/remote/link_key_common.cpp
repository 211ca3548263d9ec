#include "remote/link_key_common.h"

#include "orvik/exception/throw.h"
#include "orvik/grpc/log_msg_processor.h"

namespace DedupEngine::Remote::LinkKeyCommon {

namespace {

// The key is a secret: only its masked form may reach a message.
size_t ensureSeparator(const std::string& str, size_t pos)
{
    const size_t found = str.find('_', pos);
    if (found == std::string::npos) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid link key format: %s",
                    orvik::Grpc::LogMsgProcessor::MaskValue(str).c_str());
    }
    return found;
}

} // namespace

orvik::Path getHomePath(orvik::AuthInfo::AuthType type)
{
    switch (type) {
    case orvik::AuthInfo::Vault:
        return orvik::Path();
    case orvik::AuthInfo::VyreBackup:
    case orvik::AuthInfo::S3:
        return orvik::Path("/@PalisorKey/link");
    case orvik::AuthInfo::Azure:
        return orvik::Path("@PalisorKey/link");
    default:
        ORVIK_THROW(orvik::exception::Exception, "Invalid auth type: %s",
                    orvik::AuthInfo::AuthType_traits::to_string_or_throw(type).c_str());
    }
}

orvik::Path getPath(const std::string& linkKey, orvik::AuthInfo::AuthType type)
{
    return getHomePath(type).join(linkKey);
}

orvik::Path getConnectionPrefix(const std::string& linkKey, orvik::AuthInfo::AuthType type)
{
    const size_t first = ensureSeparator(linkKey, 0);
    return getPath(linkKey.substr(0, first + 1), type);
}

orvik::Path getUniquePrefix(const std::string& linkKey, orvik::AuthInfo::AuthType type)
{
    const size_t first = ensureSeparator(linkKey, 0);
    const size_t second = ensureSeparator(linkKey, first + 1);
    return getPath(linkKey.substr(0, second + 1), type);
}

std::string getMaskedPath(const orvik::Path& linkKeyPath)
{
    return orvik::Path(linkKeyPath.dirname())
        .join(orvik::Grpc::LogMsgProcessor::MaskValue(linkKeyPath.basename().str()))
        .str();
}

} // namespace DedupEngine::Remote::LinkKeyCommon
