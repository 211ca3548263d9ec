#include <agent-backup-utils/crypto-util.h>

#include "cfb.h"

#include <crypto++/twofish.h>

namespace agentbackuputils::Crypto {

std::string Base64TwoFishEncode(const std::string& plainText)
{
    const CipherMaterial material = getCipherMaterial();
    const std::string cipher =
        detail::cfbTransform<CryptoPP::Twofish, true>(material.twofishKey, material.twofishIv, plainText);
    return EncodeBase64(reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<uint32_t>(cipher.size()));
}

std::string Base64TwoFishDecode(const std::string& Base64CipherText)
{
    const CipherMaterial material = getCipherMaterial();
    return detail::cfbTransform<CryptoPP::Twofish, false>(material.twofishKey, material.twofishIv,
                                                          DecodeBase64(Base64CipherText));
}

} // namespace agentbackuputils::Crypto
