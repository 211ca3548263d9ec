#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/random_bytes.h"
#include "util/compression_codec.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;

namespace {

constexpr size_t kChunk = 4096;

std::string zeroChunk()
{
    return std::string(kChunk, '\0');
}

std::string textChunk()
{
    std::string text;
    for (int line = 0; text.size() < kChunk; ++line) {
        text += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
    }
    return text.substr(0, kChunk);
}

struct Content {
    const char* name;
    std::string bytes;
};

std::vector<Content> contents()
{
    return {{"zero", zeroChunk()}, {"random", palisor::testing::randomBytes(kChunk, 7)}, {"text", textChunk()}};
}

struct CodecCase {
    const char* name;
    CompressType type;
    CompressAlgorithm algorithm;
};

const CodecCase kCodecs[] = {{"lz4", CompressType::Lz4, CompressAlgorithm::LZ4},
                             {"zstd", CompressType::ZSTD, CompressAlgorithm::ZSTD}};

std::string compressed(CompressionCodec& codec, const std::string& input)
{
    auto [buffer, size] = codec.compress(input.data(), input.size());
    return std::string(buffer.get(), size);
}

// The class name of what decompress throws, or "" when it succeeds.
std::string decompressError(CompressionCodec& codec, const std::string& input, size_t expectedSize)
{
    std::vector<char> output(expectedSize + 64);
    try {
        codec.decompress(input.data(), input.size(), expectedSize, output.data());
    } catch (const ex::Exception& e) {
        return e.getExceptionName();
    }
    return "";
}

} // namespace

TEST(CodecTest, TypeFromAlgorithmAndNames)
{
    EXPECT_EQ(CompressTypeUtility::FromCompressAlgorithm(CompressAlgorithm::LZ4), CompressType::Lz4);
    EXPECT_EQ(CompressTypeUtility::FromCompressAlgorithm(CompressAlgorithm::ZSTD), CompressType::ZSTD);
    EXPECT_EQ(CompressTypeUtility::FromCompressAlgorithm(CompressAlgorithm::NONE), CompressType::None);
    EXPECT_EQ(CompressTypeUtility::FromCompressAlgorithm(CompressAlgorithm::NOT_SET), CompressType::None);
    EXPECT_EQ(CompressTypeUtility::FromCompressAlgorithm(static_cast<CompressAlgorithm>(9)), CompressType::None);

    EXPECT_STREQ(compressAlgorithmText(CompressAlgorithm::NOT_SET), "Compress_NOT_SET");
    EXPECT_THROW(compressAlgorithmText(static_cast<CompressAlgorithm>(3)), ex::InvalidArgument);
}

TEST(CodecTest, FactoriesRefuseWhatIsNotACodec)
{
    struct Refused {
        std::function<void()> make;
        std::string messageEnd;
    };
    const Refused cases[] = {
        {[] { CompressionCodec::Factory(CompressType::Compacted); }, "unknown compress type[4]"},
        {[] { CompressionCodec::Factory(CompressType::None); }, "unknown compress type[0]"},
        {[] { CompressionCodec::Factory(static_cast<CompressType>(3)); }, "unknown compress type[3]"},
        {[] { CompressionCodec::Factory(CompressAlgorithm::NONE); }, "unknown compress algorithm[Compress_NONE]"},
        {[] { CompressionCodec::Factory(CompressAlgorithm::NOT_SET); }, "unknown compress algorithm[Compress_NOT_SET]"},
        {[] { CompressionCodec::Factory(static_cast<CompressAlgorithm>(7)); }, "Invalid compressAlgorithm[7]"},
    };
    for (const auto& c : cases) {
        expectError<ex::InvalidArgument>([&] { c.make(); }, c.messageEnd);
    }
    for (const auto& codec : kCodecs) {
        const auto byType = CompressionCodec::Factory(codec.type);
        const auto byAlgorithm = CompressionCodec::Factory(codec.algorithm);
        EXPECT_EQ(typeid(*byType), typeid(*byAlgorithm)) << codec.name;
    }
}

TEST(CodecTest, RoundTripsAndStaysWithinTheLibraryBound)
{
    for (const auto& codecCase : kCodecs) {
        // One codec object for every chunk, as the pipeline uses it.
        const auto codec = CompressionCodec::Factory(codecCase.type);
        for (const auto& content : contents()) {
            SCOPED_TRACE(std::string(codecCase.name) + "/" + content.name);
            const std::string packed = compressed(*codec, content.bytes);
            const size_t bound = codecCase.type == CompressType::Lz4 ? size_t{LZ4_COMPRESSBOUND(kChunk)}
                                                                     : size_t{ZSTD_COMPRESSBOUND(kChunk)};
            EXPECT_LE(packed.size(), bound);
            if (std::string(content.name) != "random") {
                EXPECT_LT(packed.size(), kChunk / 4);
            }
            std::string unpacked(kChunk, 'x');
            codec->decompress(packed.data(), packed.size(), kChunk, unpacked.data());
            EXPECT_EQ(unpacked, content.bytes);
        }
    }
}

TEST(CodecTest, OutputOfTheWrongSizeIsRefused)
{
    const std::string chunk = textChunk();
    for (const auto& codecCase : kCodecs) {
        SCOPED_TRACE(codecCase.name);
        const auto codec = CompressionCodec::Factory(codecCase.type);
        const std::string packed = compressed(*codec, chunk);
        EXPECT_EQ(decompressError(*codec, packed, kChunk + 1), ex::DataCorrupt::_ExceptionName);
        // Too little room: LZ4 reports it as a wrong size, ZSTD as an error of its own.
        const std::string tooSmall = decompressError(*codec, packed, kChunk - 1);
        EXPECT_EQ(tooSmall, codecCase.type == CompressType::Lz4 ? ex::DataCorrupt::_ExceptionName
                                                                : ex::Exception::_ExceptionName);
    }
}

TEST(CodecTest, CorruptedCompressedChunkIsRefused)
{
    const std::string chunk = textChunk();
    for (const auto& codecCase : kCodecs) {
        const auto codec = CompressionCodec::Factory(codecCase.type);
        const std::string packed = compressed(*codec, chunk);
        std::string badMagic = packed;
        badMagic[0] ^= 0x40;
        const std::pair<const char*, std::string> corrupted[] = {
            {"last byte cut", packed.substr(0, packed.size() - 1)},
            {"half cut", packed.substr(0, packed.size() / 2)},
            {"first byte flipped", badMagic},
            {"random bytes", palisor::testing::randomBytes(kChunk, 11).substr(0, packed.size())},
        };
        for (const auto& [label, input] : corrupted) {
            SCOPED_TRACE(std::string(codecCase.name) + ": " + label);
            EXPECT_NE(decompressError(*codec, input, kChunk), "");
        }
    }
}

TEST(CodecTest, EmptyInputIsRefusedBothWays)
{
    for (const auto& codecCase : kCodecs) {
        SCOPED_TRACE(codecCase.name);
        const auto codec = CompressionCodec::Factory(codecCase.type);
        char output[kChunk];
        EXPECT_THROW(codec->compress("x", 0), ex::InvalidArgument);
        EXPECT_THROW(codec->compress(nullptr, 10), ex::InvalidArgument);
        expectError<ex::InvalidArgument>([&] { codec->decompress("x", 0, kChunk, output); },
                                         "empty chunk to compress [0]");
    }
}
