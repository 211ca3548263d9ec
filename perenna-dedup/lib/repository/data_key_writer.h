// The writing side of the data key files. A DataKeyWriter collects, for one commit, the new wrapped
// keys, replacement bytes for stored keys and the bucket reference ranges per key file; its flush
// writes every touched key file anew into a staging encryption directory (the .drf always, the
// .dky when keys changed), merging the new ranges into the stored ones. Nothing is patched in
// place: the returned DataKeyTempFile lists the files to commit and the moves that put them into
// the repository's encryption directory.
//
// Calling order: addEncryptedKey at most once, updateCommittedKey and addBucketReference in any
// order and number, flush once, then getCommitFile and getFileMoved with the same two directories.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <tuple>

#include "orvik/path.h"
#include "repository/data_key_file.h"
#include "repository/data_key_reference.h"
#include "zelmdedup-engine/repository/file_moved.h"

namespace DedupEngine {

// What one commit changes in one key file.
struct KeyFileCtx {
    KeyFileCtx(const EncDataKeyList& newKeyList, const EncDataKeyList& updatedKeyList,
               const std::set<RangeRecord>& ranges, bool addOrUpdateKey, bool createNew);

    // Ascending and continuous, the first at the file's current key count.
    EncDataKeyList newKeys;
    // Replacement bytes for keys already stored in the file.
    EncDataKeyList updatedKeys;
    std::set<RangeRecord> rangeRecords;
    // The key file itself changes.
    bool isAddOrUpdateKey;
    // The key file pair does not exist yet.
    bool createNewFile;
};

// The result of writing one key file pair.
struct DataKeyTmpContext {
    uint64_t fileId;
    // A .dky was written besides the .drf.
    bool isAddOrUpdateKey;
    bool isCreateNewFile;
};

class DataKeyTempFile {
public:
    explicit DataKeyTempFile(const std::list<DataKeyTmpContext>& ctx);

    // The staged files; DedupException when a key file pair to create already exists in `encryptDir`.
    std::list<orvik::Path> getCommitFile(const orvik::Path& encryptDir, const orvik::Path& encryptWriteDir) const;
    // Appends the moves that commit the staged files; creates encryptDir/data_key when missing.
    void getFileMoved(const orvik::Path& encryptDir, const orvik::Path& encryptWriteDir,
                      std::list<FileMoved>& fout) const;

private:
    std::list<DataKeyTmpContext> _keyTmpCtx;
};

class DataKeyWriter {
public:
    // Both directories must be absolute; `encryptWritePath` must exist.
    DataKeyWriter(const orvik::Path& encryptPath, const orvik::Path& encryptWritePath);

    // The new keys of the commit, ascending and continuous; at most one non-empty call.
    void addEncryptedKey(const EncDataKeyList& dataKeys);
    void updateCommittedKey(const EncDataKeyList& dataKeys);
    // The buckets [get<1>, get<2>) of stream get<0> reference keys of the key file of `keyId`.
    void addBucketReference(uint64_t keyId, const std::tuple<uint8_t, uint64_t, uint64_t>& newBuckets);
    // Writes every touched key file pair once, in ascending file id; the first failure propagates
    // and leaves the files written so far in the staging directory.
    DataKeyTempFile flush();

private:
    const orvik::Path _encryptPath;
    const orvik::Path _encryptWritePath;
    std::map<uint64_t, KeyFileCtx> _fileCtx;
    bool _addNewKey = false;
};

// Cuts a run of new keys into one context per key file; a context already held for a file keeps
// its updated keys and ranges.
void split_keys_to_file_group(const EncDataKeyList& inKeyInfos, std::map<uint64_t, KeyFileCtx>& fileCtx);

// Writes the new .drf (and .dky) of one key file into `encryptWritePath` from the current files in
// `encryptPath` and the context, and appends what was written to `keyTmpCtx`.
void update_key_range_record_and_data(const orvik::Path& encryptPath, const orvik::Path& encryptWritePath,
                                      uint64_t fileId, const KeyFileCtx& fileCtx,
                                      std::list<DataKeyTmpContext>& keyTmpCtx);

} // namespace DedupEngine
