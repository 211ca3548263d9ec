#include "copy/additional_meta_encryption.h"

#include <array>
#include <cstring>

#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/crypto_util.h"

namespace DedupAgent::Copy {

namespace {

constexpr size_t IvSize = 16;
using Iv = std::array<char, IvSize>;

// The first 16 characters of the uid's lower-case hex MD5 digest, as ASCII bytes: the copy
// service's peers derive it the same way.
void set_iv(Iv& iv, const std::string& versionUid)
{
    const std::string digest = orvik::getMD5Hex(versionUid);
    std::memcpy(iv.data(), digest.data(), IvSize);
}

const char* keyOf(const std::shared_ptr<DedupEngine::CryptoKey<32>>& vaultKey)
{
    if (!vaultKey) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "no vault key");
    }
    return vaultKey->key();
}

} // namespace

std::string encryptAdditionalMeta(const std::string& additionalMeta, const std::string& versionUid,
                                  const std::shared_ptr<DedupEngine::CryptoKey<32>>& vaultKey)
{
    Iv iv{};
    set_iv(iv, versionUid);
    const DedupEngine::OwnedBuffer cipher =
        DedupEngine::aes256CtrEncrypt(additionalMeta.data(), additionalMeta.size(), keyOf(vaultKey), iv.data());
    return orvik::toBase64(std::string(cipher.first.get(), cipher.second), orvik::Base64Mode::STANDARD);
}

std::string decryptAdditionalMeta(const std::string& encryptedData, const std::string& versionUid,
                                  const std::shared_ptr<DedupEngine::CryptoKey<32>>& vaultKey)
{
    Iv iv{};
    set_iv(iv, versionUid);
    const std::string cipher = orvik::fromBase64(encryptedData, orvik::Base64Mode::STANDARD);
    std::string plain(cipher.size(), '\0');
    DedupEngine::aes256CtrDecrypt(cipher.data(), cipher.size(), keyOf(vaultKey), iv.data(), plain.data());
    return plain;
}

} // namespace DedupAgent::Copy
