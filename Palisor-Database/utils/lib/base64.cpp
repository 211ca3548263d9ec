/*
 * Encodes a byte string by its data and length, so embedded zero bytes are encoded too.
 */
#include <kst-utils/base64.h>

namespace KSTUtils::crypto {

std::string EncodeBase64(const std::string& bytes)
{
    return agentbackuputils::Crypto::EncodeBase64(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                  static_cast<uint32_t>(bytes.size()));
}

} // namespace KSTUtils::crypto
