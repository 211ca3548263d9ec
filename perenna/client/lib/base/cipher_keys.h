#pragma once

#include <string>

namespace perenna::client {

// The built-in keys of the credential ciphers, from the build settings.
struct CipherKeys {
    std::string blowfishKey; // 4 bytes
    std::string twofishKey;  // 16 bytes, also the Twofish IV
};

const CipherKeys& cipherKeys();

} // namespace perenna::client
