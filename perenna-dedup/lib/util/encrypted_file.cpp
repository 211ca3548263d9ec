/*
 * Encrypts and decrypts files with a keystream cipher whose IV travels in a header in front of the
 * payload. Both directions check the key, set up a CipherContext and share streamThrough, which
 * moves the data in bounded steps; they differ in where the IV comes from and in the sink that
 * takes the output. Encryption writes by position, decryption sequentially.
 */
#include "util/encrypted_file.h"

#include <algorithm>

#include "cipher_context.h"
#include "orvik/exception/throw.h"
#include "orvik/random.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/crypto_util.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

namespace engine_error = orvik::exception::DedupEngine;

void checkKey(const char* encryptKey)
{
    if (encryptKey == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "null encrypt key");
    }
}

// Runs `size` bytes of the source, read from its current position, through the cipher in steps and
// hands each step's output to `sink` with its offset in the payload. `sizeWord` names the
// direction in the size messages.
void streamThrough(CipherContext& cipher, const orvik::ScopedIo& srcFd, uint64_t size, const char* sizeWord,
                   const detail::PositionalWriter& sink)
{
    char in[CipherContext::STEP];
    char out[CipherContext::STEP];
    for (uint64_t done = 0; done < size;) {
        // The last step takes what is left: a size of two and a half STEP runs as STEP, STEP and
        // half a STEP, at offsets 0, STEP and 2 * STEP.
        const size_t step = static_cast<size_t>(std::min<uint64_t>(CipherContext::STEP, size - done));
        // The size was fixed beforehand, so a short read means the source ended early and is an
        // error, not the end of the data.
        if (srcFd.read(in, step) != step) {
            ORVIK_THROW(engine_error::DedupException, "failed to read from srcFd");
        }
        const int produced = cipher.update(in, step, out, true);
        // CTR adds no padding and holds nothing back: each update returns as many bytes as it was
        // given, and finish returns none. The payload offsets rely on this.
        if (produced != static_cast<int>(step)) {
            ORVIK_THROW(engine_error::DedupException, "Invalid %s size[%d][%d]", sizeWord, produced,
                        static_cast<int>(step));
        }
        sink(out, step, done);
        done += step;
    }
    const int produced = cipher.finish(out, true);
    if (produced != 0) {
        ORVIK_THROW(engine_error::DedupException, "Invalid %s size[%d]", sizeWord, produced);
    }
}

} // namespace

Aes256EncryptFileHeader::Aes256EncryptFileHeader() : IndexHeader(Magic, Major, Minor) {}

Aes256EncryptFileHeader::Aes256EncryptFileHeader(const orvik::ScopedIo& io, OpenAction action)
    : IndexHeader(io, Magic, FileVersion(), action)
{}

// The IV fills bytes 8 to 23 of the header.
void Aes256EncryptFileHeader::setIV(const char* iv)
{
    set(OFF_IV, iv, AES_IV_SIZE);
}

void Aes256EncryptFileHeader::getIV(char* iv) const
{
    std::copy_n(get(OFF_IV), AES_IV_SIZE, iv);
}

void detail::encryptFile(const orvik::ScopedIo& srcFd, const PositionalWriter& pwrite, const char* encryptKey)
{
    checkKey(encryptKey);
    char iv[AES_IV_SIZE];
    // The IV must be new for every file: in CTR mode, repeating one under the same key repeats the
    // keystream, and combining two such files would cancel it out.
    orvik::randomBlob(iv, sizeof(iv));
    Aes256EncryptFileHeader header;
    header.setIV(iv);
    pwrite(header.output(), header.size(), 0);

    CipherContext cipher(CipherContext::Mode::Ctr, CipherContext::Direction::Encrypt);
    cipher.init(encryptKey, iv, true);
    // The sink shifts the payload behind the header, so payload byte 0 lands at offset 64.
    streamThrough(cipher, srcFd, srcFd.getSize(), "encrypt",
                  [&pwrite](const char* data, size_t length, uint64_t offset) {
                      pwrite(data, length, IndexHeader::LENGTH + offset);
                  });
}

void Aes256Decryptor::decryptFile(const orvik::ScopedFd& srcFd, const orvik::ScopedFd& dstFd,
                                  const char* encryptKey) const
{
    checkKey(encryptKey);
    CipherContext cipher(CipherContext::Mode::Ctr, CipherContext::Direction::Decrypt);
    // Has to come before the payload is streamed: reading the header supplies the IV and moves the
    // source on to the first encrypted byte. A header that fails validation throws before anything
    // is written to dstFd.
    const Aes256EncryptFileHeader header(srcFd, OpenAction::Read);
    char iv[AES_IV_SIZE];
    header.getIV(iv);
    cipher.init(encryptKey, iv, true);

    // The header's length is taken off the whole file size, so a 1000-byte file yields 936 plain
    // bytes. This needs the header to be at the start of the source. The offset is ignored because
    // steps arrive in order.
    streamThrough(cipher, srcFd, srcFd.getSize() - IndexHeader::LENGTH, "output",
                  [&dstFd](const char* data, size_t length, uint64_t) { dstFd.write(data, length); });
}

} // namespace DedupEngine
