#include <agent-backup-utils/crypto-util.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace agentbackuputils::Crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kEncodeBufferSize = 8192;

constexpr std::array<signed char, 256> makeDecodeTable()
{
    std::array<signed char, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    return table;
}

constexpr std::array<signed char, 256> kDecodeTable = makeDecodeTable();

unsigned char to_uchar(char ch)
{
    return static_cast<unsigned char>(ch);
}

bool isbase64(char ch)
{
    return kDecodeTable[to_uchar(ch)] >= 0;
}

int valueOf(char ch)
{
    return kDecodeTable[to_uchar(ch)];
}

char CBase64Table(unsigned value)
{
    return kAlphabet[value & 0x3f];
}

// Encodes one group of one to three bytes into four characters with "=" padding.
void encodeGroup(const unsigned char* in, size_t count, char* out)
{
    const unsigned b0 = in[0];
    const unsigned b1 = count > 1 ? in[1] : 0;
    const unsigned b2 = count > 2 ? in[2] : 0;
    out[0] = CBase64Table(b0 >> 2);
    out[1] = CBase64Table((b0 << 4) | (b1 >> 4));
    out[2] = count > 1 ? CBase64Table((b1 << 2) | (b2 >> 6)) : '=';
    out[3] = count > 2 ? CBase64Table(b2) : '=';
}

bool SzBase64EncFull(const unsigned char* szStartBuf, int bufferSize, char* szEncodedBuf, uint64_t encodedBufSize,
                     bool blChkZero)
{
    if (!szStartBuf || !szEncodedBuf) {
        return false;
    }
    std::memset(szEncodedBuf, 0, encodedBufSize);
    const size_t length = bufferSize > 0 ? static_cast<size_t>(bufferSize) : 0;
    uint64_t written = 0;
    for (size_t i = 0; i < length; i += 3) {
        // The last byte of the buffer stays the terminating NUL.
        if ((blChkZero && szStartBuf[i] == 0) || written + 4 >= encodedBufSize) {
            break;
        }
        encodeGroup(szStartBuf + i, std::min<size_t>(3, length - i), szEncodedBuf + written);
        written += 4;
    }
    return true;
}

std::unique_ptr<char[]> SzBase64EncBuf(const unsigned char* BufStart, int bufferSize, bool blChkZero)
{
    if (!BufStart) {
        return nullptr;
    }
    // Room for the whole input, so long inputs are never cut.
    const size_t length = bufferSize > 0 ? static_cast<size_t>(bufferSize) : 0;
    const size_t size = std::max(kEncodeBufferSize, (length + 2) / 3 * 4 + 1);
    auto buffer = std::make_unique<char[]>(size);
    SzBase64EncFull(BufStart, bufferSize, buffer.get(), size, blChkZero);
    return buffer;
}

} // namespace

std::unique_ptr<char[]> SzBase64EncBuffer(const unsigned char* BufferStart, int bufferLength)
{
    return SzBase64EncBuf(BufferStart, bufferLength, false);
}

std::unique_ptr<char[]> SzBase64EncOneLine(const unsigned char* szSubjectStart, int subjectLength)
{
    return SzBase64EncBuf(szSubjectStart, subjectLength, true);
}

bool EncBase64Dec(const char* in, size_t inlen, unsigned char* out, size_t* outlen)
{
    const size_t room = *outlen;
    size_t written = 0;
    size_t left = inlen;
    while (left >= 2) {
        if (!isbase64(in[0]) || !isbase64(in[1]) || written >= room) {
            break;
        }
        out[written++] = static_cast<unsigned char>((valueOf(in[0]) << 2) | (valueOf(in[1]) >> 4));
        if (left == 2) {
            break;
        }
        if (in[2] == '=') {
            if (left != 4 || in[3] != '=') {
                break;
            }
        } else {
            if (!isbase64(in[2]) || written >= room) {
                break;
            }
            out[written++] = static_cast<unsigned char>(((valueOf(in[1]) << 4) & 0xf0) | (valueOf(in[2]) >> 2));
            if (left == 3) {
                break;
            }
            if (in[3] == '=') {
                if (left != 4) {
                    break;
                }
            } else {
                if (!isbase64(in[3]) || written >= room) {
                    break;
                }
                out[written++] = static_cast<unsigned char>(((valueOf(in[2]) << 6) & 0xc0) | valueOf(in[3]));
            }
        }
        in += 4;
        left -= 4;
    }
    *outlen = written;
    return left == 0;
}

std::string EncodeBase64(const unsigned char* bytes_to_encode, uint32_t in_len)
{
    std::string encoded;
    encoded.reserve((static_cast<size_t>(in_len) + 2) / 3 * 4);
    char group[4];
    for (uint32_t i = 0; i < in_len; i += 3) {
        encodeGroup(bytes_to_encode + i, std::min<uint32_t>(3, in_len - i), group);
        encoded.append(group, 4);
    }
    return encoded;
}

std::string DecodeBase64(const std::string& encodedString)
{
    std::string decoded;
    int values[4];
    size_t count = 0;
    for (char ch : encodedString) {
        if (ch == '=' || !isbase64(ch)) {
            break;
        }
        values[count++] = valueOf(ch);
        if (count == 4) {
            decoded += static_cast<char>((values[0] << 2) | (values[1] >> 4));
            decoded += static_cast<char>(((values[1] << 4) & 0xf0) | (values[2] >> 2));
            decoded += static_cast<char>(((values[2] << 6) & 0xc0) | values[3]);
            count = 0;
        }
    }
    if (count >= 2) {
        decoded += static_cast<char>((values[0] << 2) | (values[1] >> 4));
    }
    if (count == 3) {
        decoded += static_cast<char>(((values[1] << 4) & 0xf0) | (values[2] >> 2));
    }
    return decoded;
}

} // namespace agentbackuputils::Crypto
