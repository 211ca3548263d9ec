#include <benchmark/benchmark.h>

#include <string>

#include "orvik/random.h"
#include "zelmdedup-engine/util/crypto_util.h"

using namespace DedupEngine;

namespace {

constexpr size_t ChunkSize = 4096;

// Encryption creates and frees a cipher context (and its output buffer) on every call.
void BM_AesCtrEncryptChunk_PerCallContext(benchmark::State& state)
{
    const std::string key = orvik::randomBlob(AES256_KEY_SIZE);
    const std::string iv = orvik::randomBlob(AES_IV_SIZE);
    const std::string chunk = orvik::randomBlob(ChunkSize);
    for (auto _ : state) {
        OwnedBuffer out = aes256CtrEncrypt(chunk.data(), chunk.size(), key.data(), iv.data());
        benchmark::DoNotOptimize(out.first.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ChunkSize));
}
BENCHMARK(BM_AesCtrEncryptChunk_PerCallContext);

// Decryption keeps one cipher context per thread and only sets key and IV for each chunk.
void BM_AesCtrDecryptChunk_ReusedContext(benchmark::State& state)
{
    const std::string key = orvik::randomBlob(AES256_KEY_SIZE);
    const std::string iv = orvik::randomBlob(AES_IV_SIZE);
    const std::string chunk = orvik::randomBlob(ChunkSize);
    std::string out(ChunkSize, '\0');
    for (auto _ : state) {
        aes256CtrDecrypt(chunk.data(), chunk.size(), key.data(), iv.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ChunkSize));
}
BENCHMARK(BM_AesCtrDecryptChunk_ReusedContext)->ThreadRange(1, 4);

// One password check or key-pair generation: Argon2i over 16 MiB, 4 passes, then X25519.
void BM_Argon2iKeyDerivation(benchmark::State& state)
{
    const std::string salt = orvik::randomBlob(PW_SALT_SIZE);
    char publicKey[ECC_PUBLIC_KEY_SIZE];
    char privateKey[ECC_PRIVATE_KEY_SIZE];
    for (auto _ : state) {
        genECCKeyPair("benchmark password", salt.data(), publicKey, privateKey);
        benchmark::DoNotOptimize(publicKey);
    }
}
BENCHMARK(BM_Argon2iKeyDerivation)->Unit(benchmark::kMillisecond);

} // namespace
