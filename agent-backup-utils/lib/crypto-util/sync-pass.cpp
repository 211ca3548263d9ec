#include <agent-backup-utils/crypto-util.h>

#include "cfb.h"

#include <crypto++/blowfish.h>

#include <cstring>

namespace agentbackuputils::Crypto {

void SyncPassEnc(const std::string& in, std::string& out)
{
    const CipherMaterial material = getCipherMaterial();
    BlowfishCfbEncryptToBase64(material.blowfishKey, material.blowfishIv, in, out);
}

void SyncPassDec(const std::string& in, std::string& out)
{
    const CipherMaterial material = getCipherMaterial();
    BlowfishCfbDecryptFromBase64(material.blowfishKey, material.blowfishIv, in, out);
}

void BlowfishCfbEncryptToBase64(const std::string& key, const std::string& iv, const std::string& in, std::string& out)
{
    out.clear();
    if (in.empty()) {
        return;
    }
    const std::string cipher = detail::cfbTransform<CryptoPP::Blowfish, true>(key, iv, in);
    out =
        SzBase64EncBuffer(reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())).get();
}

void BlowfishCfbDecryptFromBase64(const std::string& key, const std::string& iv, const std::string& in,
                                  std::string& out)
{
    out.clear();
    std::string decoded(in.size() + 1, '\0');
    size_t length = decoded.size();
    if (!EncBase64Dec(in.data(), in.size(), reinterpret_cast<unsigned char*>(decoded.data()), &length)) {
        return;
    }
    decoded.resize(length);
    const std::string plain = detail::cfbTransform<CryptoPP::Blowfish, false>(key, iv, decoded);
    out.assign(plain.c_str());
}

} // namespace agentbackuputils::Crypto
