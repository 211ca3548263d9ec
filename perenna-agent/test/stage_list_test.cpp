/*
 * Checks which stages Worker::getModulesProperties lists for a stream, in which order and with
 * which thread settings. A helper creates a real repository with the wanted compression,
 * encryption and dedup source and loads its info back, which is then passed in together with the
 * stream's mode. The first test reduces the result to stage types and compares whole sequences, so
 * a missing, extra or misplaced stage fails. The others check that a second call with other
 * arguments gives the same thread settings, and that a mode outside the known ones is refused.
 */
#include "worker/stage_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "module/engine_state.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/repository/storage_algorithm.h"

namespace {

using namespace DedupAgent;
using DedupEngine::CompressAlgorithm;
using DedupEngine::DedupSource;
using DedupEngine::EncryptAlgorithm;
using MT = ModuleType;

// Goes through a repository on disk instead of filling in the struct, so the header is written and
// parsed as for a real one. The directory object ends with this function, so the returned info has
// to stand on its own. A source of nullopt is passed on as it is and creates a repository without
// one.
AgentRepoInfo repoInfo(CompressAlgorithm codec, EncryptAlgorithm cipher, std::optional<DedupSource> source)
{
    palisor::testing::TempDir root;
    DedupEngine::RepositoryAgent(orvik::Path(root.path()))
        .create(DedupEngine::StorageAlgorithm{codec, cipher}, orvik::AgentRepoType::FS, orvik::AuthInfo::Krt, source);
    return AgentRepoInfo::_LoadRepoInfoWithHeader(orvik::Path(root.path())).first;
}

// Keeps the list's order and any repeated stage, so comparing two results compares the pipelines
// themselves and not just sets of stages.
std::vector<MT> typesOf(const std::list<Worker::ModuleProperties>& list)
{
    std::vector<MT> types;
    for (const auto& properties : list) {
        types.push_back(properties.type);
    }
    return types;
}

TEST(StageListTest, TheStagesFollowTheModeAndWhatTheRepositoryDoes)
{
    // The head of a Normal stream. CHUNKING, BUFFERING and CLONING appear in no other mode's
    // expectation below; CompressedChunk and Copy spell out their shorter heads in the table.
    const std::vector<MT> normalHead{MT::CHUNKING, MT::BUFFERING, MT::BUFFERING_FILE_JOB, MT::LAST_VERSION_DEDUPING,
                                     MT::DEDUPING, MT::CLONING,   MT::ADDRESSING};
    // Common to every case of the table, whatever the mode. SAMPLING, where expected, comes after
    // it.
    const std::vector<MT> tail{MT::BUCKETING, MT::UPLOADING, MT::BUFFERING_UPLOAD, MT::VYRE_UPDATING};
    // Joins the parts in argument order, so each expectation reads from left to right like the
    // pipeline.
    const auto concat = [](std::initializer_list<std::vector<MT>> parts) {
        std::vector<MT> all;
        for (const auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    // Each transforming stage brings its own buffering stage right behind it. Compression has to
    // come before encryption, since encrypted data hardly shrinks.
    const std::vector<MT> compress{MT::COMPRESSING, MT::BUFFERING_COMPRESS};
    const std::vector<MT> encrypt{MT::ENCRYPTING, MT::BUFFERING_ENCRYPT};
    struct Case {
        const char* name;
        BackupFileMode mode;
        CompressAlgorithm codec;
        EncryptAlgorithm cipher;
        std::optional<DedupSource> source;
        std::vector<MT> expected;
    };
    // The codec matters in Normal mode alone: CompressedChunk and Copy run on an LZ4 repository
    // and still get no COMPRESSING, but they keep ENCRYPTING for X25519. SAMPLING is expected in
    // one case, Normal with LZ4 and an Agent source; the same codec without a source gets none,
    // nor do the two other modes with an Agent source.
    const Case cases[] = {
        {"plain", BackupFileMode::Normal, CompressAlgorithm::NONE, EncryptAlgorithm::NONE, DedupSource::Server,
         concat({normalHead, tail})},
        {"compressed and encrypted", BackupFileMode::Normal, CompressAlgorithm::ZSTD, EncryptAlgorithm::X25519,
         DedupSource::Server, concat({normalHead, compress, encrypt, tail})},
        {"agent source samples", BackupFileMode::Normal, CompressAlgorithm::LZ4, EncryptAlgorithm::NONE,
         DedupSource::Agent, concat({normalHead, compress, tail, {MT::SAMPLING}})},
        {"no source", BackupFileMode::Normal, CompressAlgorithm::LZ4, EncryptAlgorithm::NONE, std::nullopt,
         concat({normalHead, compress, tail})},
        {"compressed chunks are never compressed again", BackupFileMode::CompressedChunk, CompressAlgorithm::LZ4,
         EncryptAlgorithm::X25519, DedupSource::Agent,
         concat({{MT::BUFFERING_FILE_JOB, MT::LAST_VERSION_DEDUPING, MT::DEDUPING, MT::ADDRESSING}, encrypt, tail})},
        {"copy", BackupFileMode::Copy, CompressAlgorithm::LZ4, EncryptAlgorithm::X25519, DedupSource::Agent,
         concat({{MT::TRANSLATING, MT::DEDUPING, MT::ADDRESSING}, encrypt, tail})},
    };
    for (const Case& c : cases) {
        const auto list = Worker::getModulesProperties(StreamOperationMode{true, c.mode},
                                                       repoInfo(c.codec, c.cipher, c.source), orvik::AuthInfo::Local);
        EXPECT_EQ(typesOf(list), c.expected) << c.name;
    }
}

// The two calls differ in the first field of the mode and in the auth type, and must still agree
// on threads. If the tests share a process, earlier calls with AuthInfo::Local may have come
// first, so the table below has to hold for those too.
TEST(StageListTest, ThreadSettingsAreFixedByTheFirstCall)
{
    const AgentRepoInfo info = repoInfo(CompressAlgorithm::LZ4, EncryptAlgorithm::X25519, DedupSource::Server);
    const auto first = Worker::getModulesProperties({true, BackupFileMode::Normal}, info, orvik::AuthInfo::Krt);
    const auto later = Worker::getModulesProperties({false, BackupFileMode::Normal}, info, orvik::AuthInfo::S3);
    // The loop advances both iterators but tests only the first for its end, so equal sizes are a
    // precondition.
    ASSERT_EQ(first.size(), later.size());
    for (auto a = first.begin(), b = later.begin(); a != first.end(); ++a, ++b) {
        EXPECT_EQ(a->threadNum, b->threadNum) << strModuleType(a->type) << ": the worker's pools are already made";
        EXPECT_EQ(a->threadMode, b->threadMode);
    }
    // Stages with an exact expectation. The four multi-threaded ones are CHUNKING with 4 threads
    // and COMPRESSING, ENCRYPTING and UPLOADING with 2. A stage not in this map must use one
    // thread per queue and may have 1 or 2 threads.
    const std::map<MT, std::pair<Parallel::ThreadPoolMode, uint32_t>> fixed{
        {MT::CHUNKING, {Parallel::MODE_MULTI_THREAD, 4}},
        {MT::COMPRESSING, {Parallel::MODE_MULTI_THREAD, 2}},
        {MT::ENCRYPTING, {Parallel::MODE_MULTI_THREAD, 2}},
        {MT::UPLOADING, {Parallel::MODE_MULTI_THREAD, 2}},
        {MT::BUFFERING, {Parallel::MODE_PER_QUEUE_PER_THREAD, 1}},
        {MT::BUFFERING_UPLOAD, {Parallel::MODE_PER_QUEUE_PER_THREAD, 1}},
    };
    for (const auto& properties : first) {
        const auto known = fixed.find(properties.type);
        if (known != fixed.end()) {
            EXPECT_EQ(properties.threadMode, known->second.first) << strModuleType(properties.type);
            EXPECT_EQ(properties.threadNum, known->second.second) << strModuleType(properties.type);
        } else {
            EXPECT_EQ(properties.threadMode, Parallel::MODE_PER_QUEUE_PER_THREAD) << strModuleType(properties.type);
            EXPECT_TRUE(properties.threadNum == 1 || properties.threadNum == 2) << strModuleType(properties.type);
        }
    }
}

TEST(StageListTest, AnUnknownModeIsRefused)
{
    const AgentRepoInfo info = repoInfo(CompressAlgorithm::LZ4, EncryptAlgorithm::NONE, DedupSource::Server);
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [&] {
            // The cast makes a mode the function does not know. The error must carry its number,
            // 7, so that a bad value can be told from the message.
            Worker::getModulesProperties({true, static_cast<BackupFileMode>(7)}, info, orvik::AuthInfo::Krt);
        },
        "unknown worker mode [7]");
}

} // namespace
