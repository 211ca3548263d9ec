#include "base/cipher_keys.h"

#include "orvik/encoding.h"

namespace perenna::client {

const CipherKeys& cipherKeys()
{
    static const CipherKeys keys{orvik::hexToBlob(PERENNA_CLIENT_BLOWFISH_KEY),
                                 orvik::hexToBlob(PERENNA_CLIENT_TWOFISH_KEY)};
    return keys;
}

} // namespace perenna::client
