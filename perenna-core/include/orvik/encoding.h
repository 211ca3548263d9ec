// Base64, hex and digest encodings of bytes and files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_st;
struct evp_md_ctx_st;

namespace orvik {

class Path;

// RFC 4648 alphabets; both pad with '='.
enum class Base64Mode : int32_t {
    STANDARD = 0, // ... '+' '/'
    URLSAFE = 1,  // ... '-' '_'
};

// Room toBase64 allocates for inputLen bytes: the padded text plus spare zero bytes.
size_t base64Length(size_t inputLen);
// Zero-fills szOutBuf, then writes the padded text; it must hold 4 * ceil(inBufLen / 3) bytes.
void base64EncodeBuf(Base64Mode mode, const unsigned char* inBuf, size_t inBufLen, char* szOutBuf, size_t outBufLen);
std::string toBase64(const std::string& input, Base64Mode mode);
// Accepts only complete, padded text of the mode's alphabet. *outBufLen is the room on entry and the
// number of bytes written on return, also when the text is rejected.
void base64DecodeBuf(Base64Mode mode, const char* inBuf, size_t inBufLen, char* outBuf, size_t* outBufLen);
std::string fromBase64(const std::string& input, Base64Mode mode);

// Lower-case, high nibble first. hexToBlob accepts either case.
std::string blobToHex(const std::string& blob);
std::string hexToBlob(const std::string& hex);

// One MD5 computation.
class ScopedMd5 {
public:
    ScopedMd5();
    virtual ~ScopedMd5();
    ScopedMd5(const ScopedMd5&) = delete;
    ScopedMd5& operator=(const ScopedMd5&) = delete;

    void update(const char* input, size_t size);
    // The 16 raw digest bytes.
    std::string finalize();

private:
    const evp_md_st* _md;
    evp_md_ctx_st* _ctx;
};

// 16 raw bytes; the input must not be empty.
std::string getMD5(const std::string& str);
// 32 lower-case hexadecimal characters; the input must not be empty.
std::string getMD5Hex(const std::string& strInput);
// MD5 of up to len bytes of the file from offset on; stops early at the end of the file.
std::string getMD5(const Path& path, uint64_t offset, uint64_t len);

} // namespace orvik
