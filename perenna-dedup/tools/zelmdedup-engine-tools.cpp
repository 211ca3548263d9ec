// Prints repository records for engineers who inspect a repository by hand: chunk-map records and
// segment lists given as Base64 text, and the chunk count of a bucket file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/authinfo.h"
#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/util/argparse.h"
#include "zelmdedup-engine/util/chunk_map_record.h"
#include "zelmdedup-engine/util/segment_info.h"

namespace {

constexpr int Failure = -1;
constexpr const char* RootPath = "root_path";
constexpr const char* DumpChunkMap = "dump_chunk_map";
constexpr const char* DumpBucketFile = "dump_bucket_file";
constexpr const char* DumpSegmentInfos = "dump_segment_infos";
constexpr const char* TransferChunkMapBase64 = "transfer_chunk_map_base64";

enum ACTION {
    NONE = 0,
    PARSE_CHUNKMAP = 1,
    PARSE_BUCKET_FILE = 2,
    DUMP_SEGMENT_INFO = 3,
    TRANSFER_CHUNK_MAP_BASE64 = 4
};

Argument initArgument(int argc, const char** argv, ArgumentParser& parser)
{
    parser.setProgramName("zelmdedup-engine-tools");
    parser.setDescription("Kasmere Suite command line tools");
    parser.addArgumentDef(ArgumentDef(RootPath, 'r', RootPath, 1, ""));
    parser.addArgumentDef(ArgumentDef(DumpChunkMap, 'c', DumpChunkMap, 1, ""));
    parser.addArgumentDef(ArgumentDef(DumpBucketFile, 'b', DumpBucketFile, 1, ""));
    parser.addArgumentDef(ArgumentDef(DumpSegmentInfos, 'g', DumpSegmentInfos, 1, ""));
    parser.addArgumentDef(ArgumentDef(TransferChunkMapBase64, 't', TransferChunkMapBase64, 0, ""));
    Argument argument;
    if (parser.parse(argc, argv, argument) != 0) {
        // Told once, on standard error, by main.
        throw std::runtime_error(parser.getLastErrorMessage());
    }
    return argument;
}

const std::string& value(const Argument& argument, const char* name)
{
    return argument.getOptional(name).front();
}

ACTION chooseAction(const Argument& argument)
{
    if (argument.isSet(TransferChunkMapBase64)) {
        return TRANSFER_CHUNK_MAP_BASE64;
    }
    if (argument.isSet(DumpSegmentInfos)) {
        return DUMP_SEGMENT_INFO;
    }
    if (argument.isSet(DumpBucketFile)) {
        return PARSE_BUCKET_FILE;
    }
    return argument.isSet(DumpChunkMap) ? PARSE_CHUNKMAP : NONE;
}

int dumpChunkMap(const std::string& text)
{
    const std::string records = orvik::fromBase64(text, orvik::Base64Mode::STANDARD);
    const size_t length = DedupEngine::RestoreMetaWrapper::getRecLength();
    size_t done = 0;
    while (records.size() - done >= length) {
        const DedupEngine::ChunkMapRead map = DedupEngine::ChunkMapRecord::parse(records.data() + done);
        done += length;
        const bool isInherit = (static_cast<uint8_t>(records[done - length]) & DedupEngine::ChunkMap::InheritBit) != 0;
        std::printf(
            "chunk map's offset [%lu], map_num[%u], addr[%s], repeat: [%u], isInherit: [%u]. done[%u], len[%u] \n",
            static_cast<unsigned long>(map.getOffset()), static_cast<unsigned>(map.getMapNum()),
            map.getAddress().str().c_str(), static_cast<unsigned>(map.getRepeat()), isInherit ? 1u : 0u,
            static_cast<unsigned>(done), static_cast<unsigned>(records.size()));
    }
    if (done != records.size()) {
        // A partial record is never read.
        std::fprintf(stderr, "chunk map text ends with [%zu] bytes that are no whole record of [%zu] bytes\n",
                     records.size() - done, length);
        return Failure;
    }
    return 0;
}

int dumpBucketFile(const std::string& text)
{
    const std::vector<std::string> parts = orvik::fmt::split(text, ":", true);
    if (parts.size() != 3) {
        ORVIK_LOG_ERROR("please provide parameters in the following format: [POOL_PATH]:[STREAM_ID]:[BUCKET_ID]");
        return Failure;
    }
    const unsigned long streamId = std::strtoul(parts[1].c_str(), nullptr, 10);
    // Narrowed, a larger id would name another stream's bucket.
    if (streamId > UINT8_MAX) {
        ORVIK_LOG_ERROR("stream id [%s] is not in [0, 255]", parts[1].c_str());
        return Failure;
    }
    const int64_t bucketId = std::strtoll(parts[2].c_str(), nullptr, 10);
    const auto ioHelper = DedupEngine::IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), "",
                                                         DedupEngine::IoHelper::Mode::Default);
    const DedupEngine::BucketFileRead bucket(orvik::Path(parts[0]), static_cast<uint8_t>(streamId),
                                             static_cast<uint64_t>(bucketId), ioHelper, std::nullopt);
    std::printf("chunk num[%lu] \n", static_cast<unsigned long>(bucket.getChunkNum()));
    return 0;
}

int dumpSegmentInfos(const std::string& text)
{
    const std::string bytes = orvik::fromBase64(text, orvik::Base64Mode::STANDARD);
    for (const auto& segment : DedupEngine::SegmentInfo::deserializeList(bytes)) {
        std::printf("Segment: type[%d], address[%s], offset[%lu], chunk number[%lu] \n",
                    static_cast<int>(segment.getType()),
                    segment.hasAddress() ? segment.getAddress().str().c_str() : "none",
                    static_cast<unsigned long>(segment.getOffset()), static_cast<unsigned long>(segment.getNum()));
    }
    return 0;
}

int run(int argc, const char** argv)
{
    ArgumentParser parser;
    const Argument argument = initArgument(argc, argv, parser);
    const ACTION action = chooseAction(argument);
    if (argument.isSet(RootPath)) {
        const orvik::Path root(value(argument, RootPath));
        if (!root.isAbsPath()) {
            ORVIK_LOG_ERROR("[Worker] path should be absolute path: [%s]", root.c_str());
            return Failure;
        }
    }
    switch (action) {
    case PARSE_CHUNKMAP:
        return dumpChunkMap(value(argument, DumpChunkMap));
    case PARSE_BUCKET_FILE:
        return dumpBucketFile(value(argument, DumpBucketFile));
    case DUMP_SEGMENT_INFO:
        return dumpSegmentInfos(value(argument, DumpSegmentInfos));
    case TRANSFER_CHUNK_MAP_BASE64:
        // No chunk maps are given to convert.
        std::printf("Output: %s\n", orvik::toBase64("", orvik::Base64Mode::STANDARD).c_str());
        return 0;
    case NONE:
        break;
    }
    parser.printHelp("", std::cout);
    // Asked for, the help is an answer; printed for want of an action, a failure.
    return argument.isSet("help") ? 0 : Failure;
}

} // namespace

int main(int argc, const char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        // One line, whether or not the message ends with its own newline.
        std::string message = e.what();
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        std::fprintf(stderr, "%s\n", message.c_str());
        return Failure;
    }
}
