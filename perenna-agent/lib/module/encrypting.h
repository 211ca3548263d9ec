// Encrypts the new chunks of an addressed job with the stream's data key (AES-256-CTR); the initial
// vector is the chunk's address, so a chunk decrypts knowing only its address and the key.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "module/state_module.h"
#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/util/crypto_key.h"
#include "zelmdedup-engine/util/crypto_util.h"

namespace DedupAgent {

// run may run on several threads at once: each thread encrypts with a key schedule of its own.
class EncryptingModule : public StateModule {
public:
    explicit EncryptingModule(StreamState& streamState);

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob&) override {}
    void prepareResume() override {}
    std::string info() override { return ""; }

private:
    // The stage runs on several threads at once; each keeps its own key schedule for the stream.
    DedupEngine::Aes256CtrKeyedEncryptor& _encryptorOfThisThread();

    const DedupEngine::Aes256CryptoKey* const _pPlainCryptoKey;
    // Guards the map of per-thread encryptors.
    std::mutex _encryptorsMutex;
    std::map<std::thread::id, std::unique_ptr<DedupEngine::Aes256CtrKeyedEncryptor>> _encryptors;
};

} // namespace DedupAgent
