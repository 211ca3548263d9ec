// A repository encryption directory in a temporary directory, and commits of data key files into
// it the way the repository does: stage with a DataKeyWriter, check the staged files, apply the
// moves.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "orvik/path.h"
#include "palisor/testing/temp_dir.h"
#include "repository/data_key_file.h"
#include "repository/data_key_writer.h"
#include "zelmdedup-engine/util/file_util.h"

namespace data_key_test {

// Opaque stand-in for a wrapped key, distinct per id and per `variant`.
inline std::string keyBytes(uint64_t keyId, uint32_t variant = 0)
{
    std::mt19937_64 generator(keyId * 1000003 + variant);
    std::string bytes(DedupEngine::ENC_DATA_KEY_SIZE, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

// Keys first..last (inclusive).
inline DedupEngine::EncDataKeyList keyRange(uint64_t first, uint64_t last, uint32_t variant = 0)
{
    DedupEngine::EncDataKeyList keys;
    for (uint64_t id = first; id <= last; ++id) {
        keys.emplace_back(id, keyBytes(id, variant));
    }
    return keys;
}

inline void applyMoves(const DedupEngine::FileMovedList& moves)
{
    for (const DedupEngine::FileMoved& move : moves) {
        switch (move.action) {
        case DedupEngine::MoveFile::SAFE_RENAME:
            DedupEngine::safeRename(move.srcPath, move.dstPath);
            break;
        case DedupEngine::MoveFile::FORCE_RENAME:
            DedupEngine::forceRename(move.srcPath, move.dstPath);
            break;
        default:
            FAIL() << "unexpected move action " << move.action;
        }
    }
}

inline void makeDir(const orvik::Path& path)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path.str();
}

class KeyRepo {
public:
    KeyRepo() : root(tmp.path()), encDir(tmp / "@data/encrypt")
    {
        makeDir(tmp / "@data");
        makeDir(encDir);
    }

    // A fresh staging encryption directory.
    orvik::Path newStageDir()
    {
        orvik::Path stage(tmp / ("stage" + std::to_string(++_stages)));
        makeDir(stage);
        return stage;
    }

    // Stages what `fill` gives a writer and commits it into encDir.
    DedupEngine::FileMovedList commit(const std::function<void(DedupEngine::DataKeyWriter&)>& fill)
    {
        const orvik::Path stage = newStageDir();
        DedupEngine::DataKeyWriter writer(encDir, stage);
        fill(writer);
        const DedupEngine::DataKeyTempFile staged = writer.flush();
        staged.getCommitFile(encDir, stage);
        DedupEngine::FileMovedList moves;
        staged.getFileMoved(encDir, stage, moves);
        applyMoves(moves);
        return moves;
    }

    void commitKeys(const DedupEngine::EncDataKeyList& keys)
    {
        commit([&](DedupEngine::DataKeyWriter& writer) { writer.addEncryptedKey(keys); });
    }

    orvik::Path keyFile(uint64_t fileId) const { return keyFileIn(encDir, fileId); }
    orvik::Path headerFile(uint64_t fileId) const { return headerFileIn(encDir, fileId); }

    static orvik::Path keyFileIn(const orvik::Path& dir, uint64_t fileId)
    {
        return orvik::Path(dir).join("data_key").join(std::to_string(fileId) + ".dky");
    }
    static orvik::Path headerFileIn(const orvik::Path& dir, uint64_t fileId)
    {
        return orvik::Path(dir).join("data_key").join(std::to_string(fileId) + ".drf");
    }

    palisor::testing::TempDir tmp;
    const orvik::Path root;
    const orvik::Path encDir;

private:
    int _stages = 0;
};

} // namespace data_key_test
