// The 64-byte header that begins every repository file: a 4-byte magic naming the file kind, a
// major and a minor format version, 51 bytes for the file kind's own fields and a CRC-32 of all of
// it. Loading validates magic, CRC and the version policy for the purpose of opening.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "zelmdedup-engine/util/big_endian.h"

namespace orvik {
class Path;
class ScopedIo;
} // namespace orvik

namespace DedupEngine {

// Why a file is opened; the version policy decides per purpose which file versions may be used.
enum class OpenAction : uint8_t { Read = 0, Control = 1, Erase = 2, Write = 3 };

// (major, minor)
using VersionPair = std::pair<uint16_t, uint16_t>;

// The version a file kind's code writes, and the rule by which it accepts other versions: reading
// tolerates newer minors, control and erase refuse anything newer, writing needs the exact minor.
class IndexVersion {
public:
    virtual void check(const VersionPair& fileVersion, OpenAction action, const orvik::Path& path) const;

protected:
    ~IndexVersion() = default;
    virtual uint16_t _codeMajor() const = 0;
    virtual uint16_t _codeMinor(uint16_t fileMajor) const = 0;
};

template <uint16_t Major, uint16_t Minor> class FileVersionTemplate : public IndexVersion {
protected:
    uint16_t _codeMajor() const override { return Major; }
    uint16_t _codeMinor(uint16_t /*fileMajor*/) const override { return Minor; }
};

class DefaultVersion : public FileVersionTemplate<0, 0> {};

using MagicType = std::array<char, 4>;

// A magic from its four-letter text, e.g. makeMagic("RpiF").
constexpr MagicType makeMagic(const char (&text)[5])
{
    return {text[0], text[1], text[2], text[3]};
}

class IndexHeader {
public:
    static constexpr size_t LENGTH = 64;
    static constexpr size_t HeaderMagicLength = 4;
    static constexpr size_t OFF_MAJOR = 4;
    static constexpr size_t OFF_MINOR = 6;
    static constexpr size_t OFF_AVAILABLE = 8;
    static constexpr size_t OFF_HEADER_CRC = 60;
    // Error parameter attached to a magic mismatch.
    static constexpr const char* CorruptDetail = "corrupt_detail";
    static constexpr const char* ErrMagic = "error_magic";

    // A new header: zero image with magic and versions; its CRC is computed by the first output().
    IndexHeader(const MagicType& magic, uint16_t major, uint16_t minor);
    // Reads the image at the current position of `io` and validates it.
    IndexHeader(const orvik::ScopedIo& io, const MagicType& magic, const IndexVersion& version, OpenAction action);
    // Copies LENGTH bytes from `buf` and validates them; `logPath` names the file in messages.
    IndexHeader(const char* buf, const orvik::Path& logPath, const MagicType& magic, const IndexVersion& version,
                OpenAction action);
    IndexHeader(const IndexHeader&) = default;
    IndexHeader& operator=(const IndexHeader&) = default;
    virtual ~IndexHeader() = default;

    // The image to write, with its CRC refreshed when anything changed.
    virtual const char* output();

    size_t size() const { return LENGTH; }
    // Only the area of the file kind's fields, bytes 8 to 58, can be written.
    void set(size_t offset, const void* data, size_t length);
    // Pointer into the image at 1 <= offset <= 63.
    const char* get(size_t offset) const;
    VersionPair getVer() const;
    // Upgrades the file to a newer minor format; a minor that is not newer is refused.
    void setMinor(uint16_t minor);

protected:
    template <std::unsigned_integral T> T _getField(size_t offset) const
    {
        return loadBigEndian<T>(_buf.data() + offset);
    }
    template <std::unsigned_integral T> void _setField(size_t offset, T value)
    {
        char bytes[sizeof(T)];
        storeBigEndian(bytes, value);
        set(offset, bytes, sizeof(T));
    }

private:
    static constexpr size_t WritableEnd = 59;

    void _validate(const MagicType& magic, const IndexVersion& version, OpenAction action,
                   const orvik::Path& path) const;
    uint32_t _computeCrc() const;

    std::array<char, LENGTH> _buf{};
    bool _blModified = false;
};

} // namespace DedupEngine
