/*
 * Checks file encryption by round trips through real files and through a writer in memory. An
 * encrypted file is a header with magic, version, IV and checksum, followed by a body exactly as
 * long as the plain text. The fixture's helpers take paths, open the descriptors, run the
 * encryptor or decryptor with the fixture's key and hand back a path or the content. Output files
 * are created exclusively, so each name can be used once per test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "orvik/exception/exception"
#include "orvik/random.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "util/encrypted_file.h"
#include "zelmdedup-engine/util/crypto_util.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;

namespace {

// Any writer with pwrite serves as destination, not only a file.
struct MemoryDestination {
    std::string bytes;
    void pwrite(const char* data, size_t length, uint64_t offset)
    {
        if (bytes.size() < offset + length) {
            bytes.resize(offset + length);
        }
        // Replaces as many bytes as it writes, so what lies behind the block stays in place.
        bytes.replace(offset, length, data, length);
    }
};

class EncryptedFileTest : public ::testing::Test {
protected:
    std::string writeFile(const std::string& name, const std::string& content) const
    {
        const std::string path = dir / name;
        const orvik::ScopedFd fd(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        fd.write(content.data(), content.size());
        return path;
    }

    std::string readFile(const std::string& path) const
    {
        const orvik::ScopedFd fd(path, O_RDONLY | O_CLOEXEC);
        std::string content(fd.getSize(), '\0');
        fd.read(content.data(), content.size());
        return content;
    }

    std::string encrypt(const std::string& sourcePath, const std::string& name) const
    {
        const orvik::ScopedFd src(sourcePath, O_RDONLY | O_CLOEXEC);
        const orvik::ScopedFd dst(dir / name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The template argument is the destination's type, const included, because dst is a const
        // descriptor.
        Aes256Encryptor<const orvik::ScopedFd>().encryptFile(src, dst, key.data());
        return dir / name;
    }

    std::string decrypt(const std::string& encryptedPath, const std::string& name) const
    {
        const orvik::ScopedFd src(encryptedPath, O_RDONLY | O_CLOEXEC);
        const orvik::ScopedFd dst(dir / name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        Aes256Decryptor().decryptFile(src, dst, key.data());
        return readFile(dir / name);
    }

    palisor::testing::TempDir dir;
    // Random for each fixture object, thus for each test; encrypt and decrypt calls within one
    // test share it.
    const std::string key = orvik::randomBlob(AES256_KEY_SIZE);
};

} // namespace

// Encrypts each source twice with the same key. Different IVs must give different bodies, yet both
// files must decrypt to the same text, since the IV travels in the header.
TEST_F(EncryptedFileTest, RoundTripsWithAFreshIvEveryTime)
{
    for (const size_t size : {size_t{0}, size_t{1}, size_t{8192}, size_t{20000}}) {
        SCOPED_TRACE(size);
        const std::string plain = orvik::randomBlob(size);
        const std::string source = writeFile("plain" + std::to_string(size), plain);
        const std::string first = readFile(encrypt(source, "first" + std::to_string(size)));
        const std::string second = readFile(encrypt(source, "second" + std::to_string(size)));

        // The body isn't padded: an empty source gives just the header, 20000 bytes give the
        // header plus 20000.
        ASSERT_EQ(first.size(), IndexHeader::LENGTH + size);
        EXPECT_EQ(first.substr(0, 4), "aHlT");
        EXPECT_NE(first.substr(8, AES_IV_SIZE), second.substr(8, AES_IV_SIZE));
        // A text of a byte or two can equal another by chance; from 8 bytes on it can't in practice.
        if (size >= 8) {
            EXPECT_NE(first.substr(IndexHeader::LENGTH), plain);
            EXPECT_NE(first.substr(IndexHeader::LENGTH), second.substr(IndexHeader::LENGTH));
        }
        EXPECT_EQ(decrypt(dir / ("first" + std::to_string(size)), "back1-" + std::to_string(size)), plain);
        EXPECT_EQ(decrypt(dir / ("second" + std::to_string(size)), "back2-" + std::to_string(size)), plain);
    }
}

// Stores the bytes collected in memory as a file and decrypts that, which shows that the format
// doesn't depend on the kind of destination.
TEST_F(EncryptedFileTest, WritesIntoAnyPositionalWriter)
{
    const std::string plain = orvik::randomBlob(10000);
    const orvik::ScopedFd src(writeFile("plain", plain), O_RDONLY | O_CLOEXEC);
    MemoryDestination destination;
    Aes256Encryptor<MemoryDestination>().encryptFile(src, destination, key.data());
    ASSERT_EQ(destination.bytes.size(), IndexHeader::LENGTH + plain.size());
    EXPECT_EQ(decrypt(writeFile("encrypted", destination.bytes), "back"), plain);
}

// Each damage hits a different part of the header, including the user area, which carries no key
// material but must still be covered by the check.
TEST_F(EncryptedFileTest, DamagedHeaderAndBadArgumentsAreRefused)
{
    const std::string encrypted = readFile(encrypt(writeFile("plain", orvik::randomBlob(100)), "encrypted"));
    const struct {
        const char* name;
        size_t offset;
    } damages[] = {{"magic", 0}, {"version", 5}, {"iv", 8}, {"user area", 40}, {"header crc", 61}};
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        std::string tampered = encrypted;
        // Flipping one bit always changes the byte; writing a fixed value could match what is
        // already there.
        tampered[damage.offset] ^= 0x20;
        EXPECT_THROW(
            decrypt(writeFile(std::string("tampered-") + damage.name, tampered), std::string("out-") + damage.name),
            ex::DataCorrupt);
    }
    // One cut inside the header must also be reported as damage, not as a failed read.
    EXPECT_THROW(decrypt(writeFile("short", encrypted.substr(0, 63)), "out-short"), ex::DataCorrupt);

    const orvik::ScopedFd src(dir / "plain", O_RDONLY | O_CLOEXEC);
    MemoryDestination destination;
    EXPECT_THROW(Aes256Encryptor<MemoryDestination>().encryptFile(src, destination, nullptr), ex::InvalidArgument);
    // The source is read from its position up to its size: a moved position runs short.
    src.lseek(10, SEEK_SET);
    expectError<ex::DedupEngine::DedupException>(
        [&] { Aes256Encryptor<MemoryDestination>().encryptFile(src, destination, key.data()); },
        " failed to read from srcFd");
}
