#pragma once

#include <crypto++/modes.h>

#include <string>
#include <type_traits>

namespace agentbackuputils::Crypto::detail {

// CFB over a block cipher with feedback of one whole block; output as long as the input.
template <typename BlockCipher, bool encrypt>
std::string cfbTransform(const std::string& key, const std::string& iv, const std::string& data)
{
    using Mode = typename CryptoPP::CFB_Mode<BlockCipher>;
    using Direction = std::conditional_t<encrypt, typename Mode::Encryption, typename Mode::Decryption>;
    Direction cipher(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                     reinterpret_cast<const CryptoPP::byte*>(iv.data()));
    std::string out(data.size(), '\0');
    cipher.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()),
                       reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
    return out;
}

} // namespace agentbackuputils::Crypto::detail
