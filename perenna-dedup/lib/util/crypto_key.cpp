/*
 * Keeps key bytes in memory from libsodium's guarded allocator, turned read-only once the
 * constructor has copied them in. The destructor returns that memory through sodium_free, which
 * overwrites it first, and equality is tested without revealing through timing where two keys
 * differ.
 */
#include "zelmdedup-engine/util/crypto_key.h"

#include <sodium.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine::detail {

LockedKeyBytes::LockedKeyBytes(const std::string& bytes, size_t requiredSize) : _size(bytes.size())
{
    if (requiredSize != AnySize && bytes.size() != requiredSize) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "bad key size[%zd] bytes, should be[%zd] bytes",
                    static_cast<ssize_t>(bytes.size()), static_cast<ssize_t>(requiredSize));
    }
    if (sodium_init() < 0) {
        ORVIK_THROW_ERRNO("failed to sodium_mlock crypto key, key size[%zd]", static_cast<ssize_t>(_size));
    }
    _data = static_cast<char*>(sodium_malloc(_size));
    if (_data == nullptr) {
        ORVIK_THROW_ERRNO("failed to sodium_mlock crypto key, key size[%zd]", static_cast<ssize_t>(_size));
    }
    std::memcpy(_data, bytes.data(), _size);
    if (sodium_mprotect_readonly(_data) != 0) {
        // The destructor does not run for a constructor that throws, so the memory is freed here;
        // errno is saved first because sodium_free may change it.
        const int error = errno;
        sodium_free(_data);
        errno = error;
        ORVIK_THROW_ERRNO_VALUE(error, "failed to sodium_mprotect_readonly crypto key, err[%m]");
    }
}

LockedKeyBytes::~LockedKeyBytes()
{
    sodium_free(_data);
}

bool LockedKeyBytes::operator==(const LockedKeyBytes& other) const
{
    // The sizes must match first, since sodium_memcmp reads _size bytes from both sides.
    return _size == other._size && sodium_memcmp(_data, other._data, _size) == 0;
}

} // namespace DedupEngine::detail
