// One OpenSSL cipher context for AES-256 in CTR or CBC mode, with the engine's error texts.
#pragma once

#include <cstddef>

struct evp_cipher_ctx_st;
struct evp_cipher_st;

namespace DedupEngine {

class CipherContext {
public:
    enum class Mode { Ctr, Cbc };
    enum class Direction { Encrypt, Decrypt };
    // Input goes through update in steps of at most this many bytes.
    static constexpr size_t STEP = 8192;

    // Throws DedupException "failed to new cipher ctx".
    CipherContext(Mode mode, Direction direction);
    ~CipherContext();
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;

    // Starts a new message under `key` (32 bytes) and `iv` (16 bytes). Failures carry the OpenSSL
    // text when `withLibraryText`, else only the call's name.
    void init(const char* key, const char* iv, bool withLibraryText);
    // Starts a new message under the key of the last init: only the IV (CTR's counter block) changes,
    // the key schedule stays.
    void restart(const char* iv, bool withLibraryText);
    // `length` <= STEP; returns the bytes written to `out`.
    int update(const char* in, size_t length, char* out, bool withLibraryText);
    int finish(char* out, bool withLibraryText);

private:
    const char* _callName(const char* encryptName, const char* decryptName) const;

    const Mode _mode;
    const Direction _direction;
    evp_cipher_ctx_st* _ctx;
    // After the first init the cipher stays loaded; later inits only set key and IV.
    bool _cipherLoaded = false;
};

} // namespace DedupEngine
