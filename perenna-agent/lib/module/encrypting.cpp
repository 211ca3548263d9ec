/*
 * Encrypts the bucketed chunks of each addressed job in place and then passes the job on. The
 * constructor refuses a stream without a data key, so run can rely on having one. Threads share
 * the key but not the encryptors, which are created on a thread's first use.
 */
#include "module/encrypting.h"

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/repository/bucket_util.h"

namespace DedupAgent {

namespace {

const DedupEngine::Aes256CryptoKey* plainKeyOf(const StreamState& streamState)
{
    const DedupEngine::Aes256CryptoKey* key = streamState.getPlainCryptoKey();
    // Chunks must never be stored in clear in an encrypted repository.
    if (key == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: no data key to encrypt the stream %s",
                    streamState.str().c_str());
    }
    return key;
}

} // namespace

EncryptingModule::EncryptingModule(StreamState& streamState)
    : StateModule(ModuleType::ENCRYPTING, streamState), _pPlainCryptoKey(plainKeyOf(streamState))
{}

DedupEngine::Aes256CtrKeyedEncryptor& EncryptingModule::_encryptorOfThisThread()
{
    // The lock covers just the lookup. The returned reference stays valid while other threads
    // insert, since map entries are not moved and the encryptor lives on the heap.
    std::lock_guard lock(_encryptorsMutex);
    auto& encryptor = _encryptors[std::this_thread::get_id()];
    if (!encryptor) {
        encryptor = std::make_unique<DedupEngine::Aes256CtrKeyedEncryptor>(_pPlainCryptoKey->key());
    }
    return *encryptor;
}

uint64_t EncryptingModule::run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&)
{
    auto* addressed = dynamic_cast<AddressedJob*>(job.get());
    if (addressed == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: wrong input job type");
    }
    // Counts encrypted bytes, so a job without a bucketing part passes unchanged and returns 0.
    uint64_t work = 0;
    if (addressed->hasBucketingJob()) {
        DedupEngine::Aes256CtrKeyedEncryptor& encryptor = _encryptorOfThisThread();
        for (AddressedChunk& chunk : addressed->refBucketingJob()) {
            char iv[16];
            DedupEngine::getInitialVector(chunk.addr, iv);
            char* data = chunk.chunk.empty() ? nullptr : chunk.chunk.data();
            encryptor.encryptInPlace(data, chunk.chunk.size(), iv);
            work += chunk.chunk.size();
        }
    }
    emit(job, -1);
    return work;
}

} // namespace DedupAgent
