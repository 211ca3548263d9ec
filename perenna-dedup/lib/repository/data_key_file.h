// Data key files of an encrypting repository. Data keys are stored wrapped (RSA ciphertexts of
// ENC_DATA_KEY_SIZE bytes) and numbered by a 64-bit key id; DATA_KEY_PER_FILE consecutive ids share
// one pair of files below <encryption dir>/data_key:
//   N.dky  the wrapped keys of the pair, slot i at i x 512, then at DATA_ENTIRE_SIZE a parity block
//          over the stored keys;
//   N.drf  a fixed-size record file whose header holds the number of stored keys and the CRC-32 of
//          their bytes, and whose records are the bucket ranges that reference keys of the pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "zelmdedup-engine/repository/record_header.h"

namespace orvik {
class Path;
class ScopedFd;
} // namespace orvik

namespace DedupEngine {

inline constexpr uint32_t DATA_KEY_PER_FILE = 128;
inline constexpr size_t ENC_DATA_KEY_SIZE = 512;
// Size of the key area; the parity block of the key file starts here.
inline constexpr size_t DATA_ENTIRE_SIZE = DATA_KEY_PER_FILE * ENC_DATA_KEY_SIZE;
inline constexpr uint32_t DATA_KEY_REDUNDANCY_COVERAGE = 4096;
inline constexpr uint32_t BUCKET_REFERENCE_RECORD_REDUNDANCY_COVERAGE = 512;
inline constexpr const char* DATAKEY_DIRNAME = "data_key";
inline constexpr const char* DATAKEY_EXTENSION = ".dky";
inline constexpr const char* DATAKEY_REFERENCE_EXTENSION = ".drf";
inline constexpr MagicType DATAKEY_MAGIC = makeMagic("dTkY");

// The key file that holds a key id, and the key's slot in it.
uint64_t get_key_file_id(uint64_t keyId);
uint64_t getEncryptKeyFileId(uint64_t keyId);
inline constexpr uint32_t get_key_index(uint64_t keyId)
{
    return static_cast<uint32_t>(keyId % DATA_KEY_PER_FILE);
}

// One wrapped key; its data must be ENC_DATA_KEY_SIZE bytes when built.
struct DataKeyInfo {
    DataKeyInfo(uint64_t keyId, const std::string& keyData);

    bool operator==(const DataKeyInfo&) const = default;

    uint64_t id;
    std::string data;
};

using EncDataKeyList = std::list<DataKeyInfo>;

// The header of a .drf file; besides the record count and CRC it carries the number of keys stored
// in the key file (the next new key takes that slot) and the CRC-32 of their bytes.
class DataKeyHeader : public RecordN64Header {
public:
    static constexpr size_t OFF_KEY_START_IDX = RecordN64Header::OFF_AVAILABLE;
    static constexpr size_t KEY_START_IDX_SIZE = 4;
    static constexpr size_t OFF_KEY_CRC = OFF_KEY_START_IDX + KEY_START_IDX_SIZE;
    static constexpr size_t RECORD_LENGTH = 8;

    // A fresh header: no keys, key CRC 0.
    DataKeyHeader();
    // Loads and validates the header at the start of an open file.
    DataKeyHeader(const orvik::ScopedFd& fd, OpenAction action);

    size_t getRecordLength() const override { return RECORD_LENGTH; }

    uint32_t getKeyStartIndex() const;
    void setKeyStartIndex(uint32_t index);
    uint32_t getKeyCrc() const;
    void setKeyCrc(uint32_t crc);
    // DataCorrupt unless `computed` is the stored key CRC.
    void checkKeyCrc(uint32_t computed) const;
};

// Copies the wrapped key `keyId` out of the local key files below the encryption directory
// `encryptPath`; DataNotExist when the key file holds no such key yet.
void getEncryptedDataKey(const orvik::Path& encryptPath, uint64_t keyId, uint8_t (&dataKey)[ENC_DATA_KEY_SIZE]);

} // namespace DedupEngine
