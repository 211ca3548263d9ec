// The encrypted-file format: the 64-byte header "aHlT" carrying a random IV, then the source bytes
// under AES-256-CTR, same length. Only the header is guarded (by its CRC); there is no tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "zelmdedup-engine/repository/index_header.h"

namespace orvik {
class ScopedFd;
class ScopedIo;
} // namespace orvik

namespace DedupEngine {

class Aes256EncryptFileHeader : public IndexHeader {
public:
    static constexpr MagicType Magic = makeMagic("aHlT");
    static constexpr uint16_t Major = 0;
    static constexpr uint16_t Minor = 0;
    static constexpr size_t OFF_IV = 8;
    class FileVersion : public FileVersionTemplate<Major, Minor> {};

    Aes256EncryptFileHeader();
    // Reads and validates the header at the current position of `io`.
    Aes256EncryptFileHeader(const orvik::ScopedIo& io, OpenAction action);

    // 16 bytes each.
    void setIV(const char* iv);
    void getIV(char* iv) const;
};

namespace detail {
// Writes `length` bytes at `offset` of the destination.
using PositionalWriter = std::function<void(const char* data, size_t length, uint64_t offset)>;
void encryptFile(const orvik::ScopedIo& srcFd, const PositionalWriter& pwrite, const char* encryptKey);
} // namespace detail

// Encrypts into any destination with pwrite(data, length, offset): a file or an upload channel.
template <typename Destination> class Aes256Encryptor {
public:
    // Reads the source from its current position up to its size; `encryptKey` is 32 bytes. On a
    // failure the destination is left partly written for the caller to discard.
    void encryptFile(const orvik::ScopedIo& srcFd, Destination& dstFd, const char* encryptKey) const
    {
        detail::encryptFile(
            srcFd, [&dstFd](const char* data, size_t length, uint64_t offset) { dstFd.pwrite(data, length, offset); },
            encryptKey);
    }
};

class Aes256Decryptor {
public:
    // Reads the header at the source's current position and appends the plain bytes to `dstFd`.
    void decryptFile(const orvik::ScopedFd& srcFd, const orvik::ScopedFd& dstFd, const char* encryptKey) const;
};

} // namespace DedupEngine
