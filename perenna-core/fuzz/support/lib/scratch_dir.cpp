/*
 * Gives each fuzz input a directory of its own and recomputes checksums inside file images. The
 * constructor makes the directory under a base chosen once, write puts files below it, and the
 * destructor removes the whole tree. Failures to create or write throw std::system_error, which
 * runReader does not catch, so trouble with the scratch files is not mistaken for a rejected
 * input.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "orvik/crc32.h"
#include "palisor/fuzz/fuzz_target.h"

namespace palisor::fuzz {

namespace {

// A directory is made and removed for every input: on a disk file system that costs more than
// the reader itself, so a memory file system is preferred unless TMPDIR names a place.
std::filesystem::path scratchBase()
{
    const char* chosen = std::getenv("TMPDIR");
    std::error_code ignored;
    // An empty TMPDIR counts as unset. When it names a place, the fallback below picks it up, as
    // temp_directory_path reads the same variable.
    if ((chosen == nullptr || *chosen == '\0') && std::filesystem::is_directory("/dev/shm", ignored) &&
        ::access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    return std::filesystem::temp_directory_path();
}

} // namespace

ScratchDir::ScratchDir()
{
    // Chosen once per process, so a later change of TMPDIR has no effect.
    static const std::filesystem::path base = scratchBase();
    std::string pattern = (base / "palisor_fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    _path = orvik::Path(pattern);
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    // The overload with an error code is used because an exception must not leave a destructor.
    std::filesystem::remove_all(_path.str(), ignored);
}

orvik::Path ScratchDir::write(const std::string& relativePath, const std::string& bytes) const
{
    return write(relativePath, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

orvik::Path ScratchDir::write(const std::string& relativePath, const uint8_t* data, size_t size) const
{
    const std::filesystem::path file = std::filesystem::path(_path.str()) / relativePath;
    std::filesystem::create_directories(file.parent_path());
    // O_EXCL means a name can be written only once per directory; a second write of it throws.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + file.string());
    }
    size_t done = 0;
    while (done < size) {
        // write may accept fewer bytes than asked, so the loop goes on from the count done. Size 0
        // skips it and leaves an empty file.
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written <= 0) {
            ::close(fd);
            throw std::system_error(errno, std::generic_category(), "write " + file.string());
        }
        done += static_cast<size_t>(written);
    }
    ::close(fd);
    return orvik::Path(file.string());
}

void storeCrc(std::string& image, size_t field, uint64_t begin, uint64_t end)
{
    // A field without room for four bytes leaves the image unchanged.
    if (field + 4 > image.size()) {
        return;
    }
    // end is clipped before begin, so the length cannot go below zero. In a 100-byte image [90,
    // 200) covers 10 bytes and [150, 200) none.
    end = std::min<uint64_t>(end, image.size());
    begin = std::min(begin, end);
    // Computed before the field is written, so a range that includes the field covers its old
    // bytes.
    const uint32_t crc = orvik::crc32(0, image.data() + begin, end - begin);
    for (size_t i = 0; i < 4; ++i) {
        // Highest byte first: 0x12345678 is stored as 12 34 56 78.
        image[field + i] = static_cast<char>(crc >> (24 - 8 * i));
    }
}

} // namespace palisor::fuzz
