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
    return TwofishCfbDecryptFromBase64(material.twofishKey, material.twofishIv, Base64CipherText);
}

std::string TwofishCfbDecryptFromBase64(const std::string& key, const std::string& iv, const std::string& text)
{
    return detail::cfbTransform<CryptoPP::Twofish, false>(key, iv, DecodeBase64(text));
}

} // namespace agentbackuputils::Crypto
