#include "orvik/encoding.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "orvik/exception/throw.h"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace orvik {

namespace {

using orvik::exception::Exception;
using orvik::exception::InvalidArgument;

constexpr char StandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char UrlSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char Padding = '=';
constexpr uint8_t NotBase64 = 255;

using DecodeTable = std::array<uint8_t, 256>;

constexpr DecodeTable makeDecodeTable(const char* alphabet)
{
    DecodeTable table{};
    table.fill(NotBase64);
    for (uint8_t value = 0; value < 64; ++value) {
        table[static_cast<unsigned char>(alphabet[value])] = value;
    }
    return table;
}

constexpr DecodeTable b64_standard = makeDecodeTable(StandardAlphabet);
constexpr DecodeTable b64_urlsafe = makeDecodeTable(UrlSafeAlphabet);

const char* encodeAlphabet(Base64Mode mode)
{
    switch (mode) {
    case Base64Mode::STANDARD:
        return StandardAlphabet;
    case Base64Mode::URLSAFE:
        return UrlSafeAlphabet;
    }
    ORVIK_THROW(Exception, "Invalid workflow for base64EncodeBuf");
}

const DecodeTable& decodeTable(Base64Mode mode)
{
    switch (mode) {
    case Base64Mode::STANDARD:
        return b64_standard;
    case Base64Mode::URLSAFE:
        return b64_urlsafe;
    }
    ORVIK_THROW(InvalidArgument, "invalid mode[%d]", static_cast<int>(mode));
}

constexpr size_t encodedTextLength(size_t inputLen)
{
    return (inputLen + 2) / 3 * 4;
}

std::unique_ptr<char[]> allocateBuffer(size_t size)
{
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) {
        ORVIK_THROW(Exception, "failed to malloc");
    }
    return buffer;
}

uint8_t hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint8_t>(c - 'A' + 10);
    }
    ORVIK_THROW(Exception, "Not hex char[%c]", c);
}

} // namespace

size_t base64Length(size_t inputLen)
{
    return encodedTextLength(inputLen) + 2;
}

void base64EncodeBuf(Base64Mode mode, const unsigned char* inBuf, size_t inBufLen, char* szOutBuf, size_t outBufLen)
{
    if (inBuf == nullptr || szOutBuf == nullptr) {
        ORVIK_THROW(InvalidArgument, "both inbuf and outBuf should not be NULL");
    }
    // Every group writes four characters; a short buffer would be overrun by the last one.
    const size_t needed = encodedTextLength(inBufLen);
    if (outBufLen < needed) {
        ORVIK_THROW(InvalidArgument, "outBufLen[%zu] too small, need[%zu]", outBufLen, needed);
    }
    std::memset(szOutBuf, 0, outBufLen);

    char* out = szOutBuf;
    for (size_t pos = 0; pos < inBufLen; pos += 3) {
        const char* alphabet = encodeAlphabet(mode);
        const size_t groupSize = std::min<size_t>(3, inBufLen - pos);
        const unsigned char b1 = inBuf[pos];
        const unsigned char b2 = groupSize > 1 ? inBuf[pos + 1] : 0;
        const unsigned char b3 = groupSize > 2 ? inBuf[pos + 2] : 0;
        *out++ = alphabet[b1 >> 2];
        *out++ = alphabet[((b1 & 0x03) << 4) | (b2 >> 4)];
        *out++ = groupSize > 1 ? alphabet[((b2 & 0x0F) << 2) | (b3 >> 6)] : Padding;
        *out++ = groupSize > 2 ? alphabet[b3 & 0x3F] : Padding;
    }
}

std::string toBase64(const std::string& input, Base64Mode mode)
{
    const size_t size = base64Length(input.size());
    const auto buffer = allocateBuffer(size);
    base64EncodeBuf(mode, reinterpret_cast<const unsigned char*>(input.data()), input.size(), buffer.get(), size);
    return std::string(buffer.get());
}

void base64DecodeBuf(Base64Mode mode, const char* inBuf, size_t inBufLen, char* outBuf, size_t* outBufLen)
{
    if (inBuf == nullptr || outBuf == nullptr || outBufLen == nullptr) {
        ORVIK_THROW(InvalidArgument, "inBuf, outBuf and outBufLen should not be NULL");
    }
    const auto* in = reinterpret_cast<const unsigned char*>(inBuf);
    size_t remaining = inBufLen;
    size_t room = *outBufLen;
    size_t written = 0;
    const auto put = [&](unsigned value) {
        outBuf[written++] = static_cast<char>(value);
        --room;
    };

    while (remaining >= 2) {
        const DecodeTable& table = decodeTable(mode);
        const uint8_t v1 = table[in[0]];
        const uint8_t v2 = table[in[1]];
        if ((v1 | v2) & 0x80 || room == 0) {
            break;
        }
        put((v1 << 2) | (v2 >> 4));
        if (remaining == 2) {
            break;
        }
        if (in[2] == Padding) {
            if (remaining == 4 && in[3] == Padding) {
                remaining = 0;
            }
            break;
        }
        const uint8_t v3 = table[in[2]];
        if (v3 & 0x80 || room == 0) {
            break;
        }
        put(((v2 << 4) & 0xF0) | (v3 >> 2));
        if (remaining == 3) {
            break;
        }
        if (in[3] == Padding) {
            if (remaining == 4) {
                remaining = 0;
            }
            break;
        }
        const uint8_t v4 = table[in[3]];
        if (v4 & 0x80 || room == 0) {
            break;
        }
        put(((v3 << 6) & 0xC0) | v4);
        in += 4;
        remaining -= 4;
    }

    *outBufLen = written;
    if (remaining != 0) {
        ORVIK_THROW(Exception, "Error: inBufLen != 0");
    }
}

std::string fromBase64(const std::string& input, Base64Mode mode)
{
    const auto buffer = allocateBuffer(input.size());
    size_t written = input.size();
    base64DecodeBuf(mode, input.data(), input.size(), buffer.get(), &written);
    return std::string(buffer.get(), written);
}

std::string blobToHex(const std::string& blob)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(blob.size() * 2);
    for (unsigned char byte : blob) {
        hex.push_back(Digits[byte >> 4]);
        hex.push_back(Digits[byte & 0x0F]);
    }
    return hex;
}

std::string hexToBlob(const std::string& hex)
{
    if (hex.size() % 2 != 0) {
        ORVIK_THROW(Exception, "hex string size not even[%zu]", hex.size());
    }
    std::string blob;
    blob.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const uint8_t high = hexValue(hex[i]);
        const uint8_t low = hexValue(hex[i + 1]);
        blob.push_back(static_cast<char>((high << 4) | low));
    }
    return blob;
}

ScopedMd5::ScopedMd5() : _md(EVP_md5()), _ctx(EVP_MD_CTX_new())
{
    if (_ctx == nullptr) {
        ORVIK_THROW(Exception, "create context failed");
    }
    if (EVP_DigestInit_ex(_ctx, _md, nullptr) != 1) {
        EVP_MD_CTX_free(_ctx);
        ORVIK_THROW(Exception, "initialize context failed");
    }
}

ScopedMd5::~ScopedMd5()
{
    EVP_MD_CTX_free(_ctx);
}

void ScopedMd5::update(const char* input, size_t size)
{
    if (EVP_DigestUpdate(_ctx, input, size) != 1) {
        ORVIK_THROW(Exception, "update digest failed");
    }
}

std::string ScopedMd5::finalize()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(_ctx, digest, &length) != 1) {
        ORVIK_THROW(Exception, "final digest failed");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string getMD5(const std::string& str)
{
    if (str.empty()) {
        ORVIK_THROW(InvalidArgument, "empty input [%s]", str.c_str());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (EVP_Q_digest(nullptr, "MD5", nullptr, str.data(), str.size(), digest, &length) != 1) {
        ORVIK_THROW(Exception, "EVP_Q_digest MD5 failed");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string getMD5Hex(const std::string& strInput)
{
    return blobToHex(getMD5(strInput));
}

std::string getMD5(const Path& path, uint64_t offset, uint64_t len)
{
    const ScopedFd fd(path, O_RDONLY | O_CLOEXEC);
    ScopedMd5 md5;
    fd.lseek(static_cast<int64_t>(offset), SEEK_SET);
    char buffer[8192];
    while (len > 0) {
        const size_t got = fd.read(buffer, static_cast<size_t>(std::min<uint64_t>(len, sizeof(buffer))));
        if (got == 0) {
            break;
        }
        md5.update(buffer, got);
        len -= got;
    }
    return md5.finalize();
}

} // namespace orvik
