/*
 * Checks the library's Base64, hex and MD5 helpers against fixed texts, seeded random bytes and
 * digests computed directly with OpenSSL. Errors are checked by their text: messageOf runs a call
 * and returns the message of the expected exception, and endsWith compares the tail, since the
 * front holds the process id and source position. For the buffer-based Base64 calls, spare bytes
 * behind the stated room show whether a call wrote too far.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/path.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::Base64Mode;
using palisor::testing::messageOf;

// The value has to match the expected text "invalid mode[7]" further down.
const Base64Mode UnknownMode = static_cast<Base64Mode>(7);

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string randomBytes(size_t size, unsigned seed)
{
    // The seed alone decides the sequence, so a failing case can be repeated with the same bytes.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

// Reference digest through OpenSSL's streaming interface.
std::string referenceMd5(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

} // namespace

TEST(Base64, EncodesKnownVectorsInBothModes)
{
    struct Case {
        std::string bytes;
        const char* standard;
        const char* urlSafe;
    };
    // FB FF splits into the six-bit values 62, 63 and 60, which give "+/8=" or "-_8=": only 62 and
    // 63 differ between the two alphabets. FB EF BE is the value 62 four times.
    const std::vector<Case> cases = {
        {"", "", ""},
        {std::string(1, '\0'), "AA==", "AA=="},
        {"abc", "YWJj", "YWJj"},
        {"ab", "YWI=", "YWI="},
        {"\xFB\xFF", "+/8=", "-_8="},
        {"\xFB\xEF\xBE", "++++", "----"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvik::toBase64(c.bytes, Base64Mode::STANDARD), c.standard);
        EXPECT_EQ(orvik::toBase64(c.bytes, Base64Mode::URLSAFE), c.urlSafe);
        EXPECT_EQ(orvik::fromBase64(c.standard, Base64Mode::STANDARD), c.bytes);
        EXPECT_EQ(orvik::fromBase64(c.urlSafe, Base64Mode::URLSAFE), c.bytes);
    }
    // These values are two more than the text's size: 4 bytes encode to 8 characters but give 10.
    // Do not take the result for the length of the text.
    EXPECT_EQ(orvik::base64Length(0), 2u);
    EXPECT_EQ(orvik::base64Length(3), 6u);
    EXPECT_EQ(orvik::base64Length(4), 10u);
}

TEST(Base64, RoundTripsRandomBytesOfEveryLengthModuloThree)
{
    for (size_t size = 0; size < 70; ++size) {
        const std::string bytes = randomBytes(size, static_cast<unsigned>(size));
        for (Base64Mode mode : {Base64Mode::STANDARD, Base64Mode::URLSAFE}) {
            const std::string text = orvik::toBase64(bytes, mode);
            // Adding 2 before the integer division rounds up to whole groups: 4 bytes give 6 / 3 =
            // 2 groups, so 8 characters.
            ASSERT_EQ(text.size(), (size + 2) / 3 * 4);
            ASSERT_EQ(orvik::fromBase64(text, mode), bytes) << text;
        }
    }
}

TEST(Base64, DecodeRejectsAnythingButCompletePaddedText)
{
    struct Case {
        const char* text;
        Base64Mode mode;
    };
    const std::vector<Case> cases = {
        {"YWI", Base64Mode::STANDARD},                                     // missing padding
        {"YW=j", Base64Mode::STANDARD},                                    // padding inside a group
        {"YWI=YWJj", Base64Mode::STANDARD},                                // padding before the end
        {"YWJj\n", Base64Mode::STANDARD},                                  // trailing line break
        {"YW Jj", Base64Mode::STANDARD},                                   // whitespace
        {"Y", Base64Mode::STANDARD},                                       // a single character
        {"-_8=", Base64Mode::STANDARD},                                    // the other mode's alphabet
        {"+/8=", Base64Mode::URLSAFE},      {"YQ=", Base64Mode::STANDARD}, // half the padding
    };
    for (const auto& c : cases) {
        const std::string message = messageOf<orvik::exception::Exception>([&] { orvik::fromBase64(c.text, c.mode); });
        EXPECT_TRUE(endsWith(message, " Error: inBufLen != 0")) << c.text << ": " << message;
    }
}

TEST(Base64, DecodeBufReportsBytesWrittenAndRespectsRoom)
{
    char out[8] = {};
    // Goes in as the room in out and comes back as the number of bytes written, so it must be set
    // again before it is reused.
    size_t outLen = sizeof(out);
    orvik::base64DecodeBuf(Base64Mode::STANDARD, "YWJjZA==", 8, out, &outLen);
    EXPECT_EQ(std::string(out, outLen), "abcd");

    // A rejected text still reports what was written before the stop.
    outLen = sizeof(out);
    // "YWJj" decodes to "abc" before the asterisk stops the second group, so three bytes are
    // reported even though the call throws.
    EXPECT_THROW(orvik::base64DecodeBuf(Base64Mode::STANDARD, "YWJj*A==", 8, out, &outLen),
                 orvik::exception::Exception);
    EXPECT_EQ(std::string(out, outLen), "abc");

    // Too little room: stops without writing past it.
    char small[3] = {};
    // One byte less than small really has. "YWJj" decodes to three bytes, so small[2] would show a
    // write past the stated room.
    size_t smallLen = 2;
    EXPECT_THROW(orvik::base64DecodeBuf(Base64Mode::STANDARD, "YWJj", 4, small, &smallLen),
                 orvik::exception::Exception);
    EXPECT_EQ(smallLen, 2u);
    EXPECT_EQ(small[2], '\0');

    size_t emptyLen = sizeof(out);
    orvik::base64DecodeBuf(Base64Mode::STANDARD, "", 0, out, &emptyLen);
    EXPECT_EQ(emptyLen, 0u);
}

TEST(Base64, ArgumentAndModeErrors)
{
    char out[16];
    size_t outLen = sizeof(out);
    const unsigned char in[] = {'a', 'b', 'c'};

    EXPECT_TRUE(endsWith(messageOf<orvik::exception::InvalidArgument>(
                             [&] { orvik::base64EncodeBuf(Base64Mode::STANDARD, nullptr, 3, out, sizeof(out)); }),
                         " both inbuf and outBuf should not be NULL"));
    EXPECT_TRUE(endsWith(messageOf<orvik::exception::InvalidArgument>(
                             [&] { orvik::base64DecodeBuf(Base64Mode::STANDARD, "YWJj", 4, out, nullptr); }),
                         " inBuf, outBuf and outBufLen should not be NULL"));

    // An unknown mode fails at the first group, after the output was cleared.
    std::fill(std::begin(out), std::end(out), 'x');
    EXPECT_TRUE(endsWith(
        messageOf<orvik::exception::Exception>([&] { orvik::base64EncodeBuf(UnknownMode, in, 3, out, sizeof(out)); }),
        " Invalid workflow for base64EncodeBuf"));
    EXPECT_EQ(out[0], '\0');
    // With no input there is no first group to fail at, so even an unknown mode goes through.
    EXPECT_NO_THROW(orvik::base64EncodeBuf(UnknownMode, in, 0, out, sizeof(out)));

    EXPECT_TRUE(endsWith(messageOf<orvik::exception::InvalidArgument>(
                             [&] { orvik::base64DecodeBuf(UnknownMode, "YWJj", 4, out, &outLen); }),
                         " invalid mode[7]"));
}

TEST(Base64, EncodeRefusesABufferTooSmallForTheText)
{
    const unsigned char in[4] = {1, 2, 3, 4};
    char out[12];
    std::fill(std::begin(out), std::end(out), 'x');
    // Four bytes need 8 characters, so a room of 7 is refused, and out[7] shows that nothing was
    // written beyond it.
    EXPECT_THROW(orvik::base64EncodeBuf(Base64Mode::STANDARD, in, 4, out, 7), orvik::exception::InvalidArgument);
    EXPECT_EQ(out[7], 'x');
    // Exactly the text's size is enough, without a terminating zero.
    orvik::base64EncodeBuf(Base64Mode::STANDARD, in, 4, out, 8);
    EXPECT_EQ(std::string(out, 8), "AQIDBA==");
    EXPECT_EQ(out[8], 'x');
}

TEST(Hex, ConvertsBothWays)
{
    EXPECT_EQ(orvik::blobToHex(std::string("\x00\xAB", 2)), "00ab");
    EXPECT_EQ(orvik::blobToHex(""), "");
    EXPECT_EQ(orvik::hexToBlob("00AB"), std::string("\x00\xAB", 2));
    EXPECT_EQ(orvik::hexToBlob("00ab"), std::string("\x00\xAB", 2));
    EXPECT_EQ(orvik::hexToBlob(""), "");
    const std::string bytes = randomBytes(256, 3);
    EXPECT_EQ(orvik::hexToBlob(orvik::blobToHex(bytes)), bytes);
}

TEST(Hex, RejectsOddLengthAndNamesTheFirstBadCharacter)
{
    // Matches the complete message, prefix included: process id, source path and line. The line
    // may be any number, so edits to the library source do not break the test, but moving that
    // source file would.
    const std::regex oddLength("\\[" + std::to_string(::getpid()) +
                               "\\]perenna-core/lib/encoding\\.cpp:[0-9]+ hex string size not even\\[3\\]");
    const std::string message = messageOf<orvik::exception::Exception>([] { orvik::hexToBlob("abc"); });
    EXPECT_TRUE(std::regex_match(message, oddLength)) << message;
    // "0g" and "g0" put the bad character in either half of a byte, and "zy" has two, of which the
    // first must be named. "00 1" has an even length of 4, so its space is not masked by the
    // length error.
    const std::vector<std::pair<const char*, const char*>> cases = {{"0g", " Not hex char[g]"},
                                                                    {"g0", " Not hex char[g]"},
                                                                    {"zy", " Not hex char[z]"},
                                                                    {"00 1", " Not hex char[ ]"}};
    for (const auto& [hex, suffix] : cases) {
        const std::string message = messageOf<orvik::exception::Exception>([&] { orvik::hexToBlob(hex); });
        EXPECT_TRUE(endsWith(message, suffix)) << hex << ": " << message;
    }
}

TEST(Md5, StringDigestsMatchTheReferenceValues)
{
    EXPECT_EQ(orvik::getMD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(orvik::getMD5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(orvik::getMD5("abc"), orvik::hexToBlob("900150983cd24fb0d6963f7d28e17f72"));
    // An empty string is refused here, while a ScopedMd5 that was fed nothing returns the digest
    // of empty input, as the next test checks.
    EXPECT_TRUE(endsWith(messageOf<orvik::exception::InvalidArgument>([] { orvik::getMD5(std::string()); }),
                         " empty input []"));
    EXPECT_THROW(orvik::getMD5Hex(""), orvik::exception::InvalidArgument);
}

TEST(Md5, ScopedDigestFedInPiecesEqualsOneShot)
{
    const std::string bytes = randomBytes(100000, 4);
    orvik::ScopedMd5 md5;
    // 777 is not a multiple of MD5's 64-byte block, so pieces cross block borders. The last of the
    // 129 pieces has only 544 bytes, hence the min.
    for (size_t pos = 0; pos < bytes.size(); pos += 777) {
        md5.update(bytes.data() + pos, std::min<size_t>(777, bytes.size() - pos));
    }
    EXPECT_EQ(md5.finalize(), orvik::getMD5(bytes));

    orvik::ScopedMd5 empty;
    EXPECT_EQ(orvik::blobToHex(empty.finalize()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, FileRangeDigestCoversOnlyTheBytesThatExist)
{
    const palisor::testing::TempDir dir;
    const std::string content = randomBytes(3 * 8192 + 100, 5);
    const std::string file = dir / "data";
    // The temporary stream closes at the end of this statement, so the data is in the file before
    // the digests read it.
    std::ofstream(file, std::ios::binary) << content;

    struct Case {
        uint64_t offset;
        uint64_t len;
    };
    const uint64_t size = content.size();
    // Ranges are cut at the end of the file: {size - 10, 100} covers ten bytes, and an offset at
    // or past the end covers none.
    const std::vector<Case> cases = {
        {0, size},        {0, 0},    {1, 8192},      {8192, 8192},    {100, 2 * 8192 + 1},
        {size - 10, 100}, {size, 5}, {size + 5, 10}, {0, UINT64_MAX},
    };
    for (const auto& c : cases) {
        // substr throws for an offset beyond the size, as with size + 5, so such ranges take the
        // digest of empty input directly.
        const std::string expected = c.offset < size ? referenceMd5(content.substr(c.offset, c.len)) : referenceMd5("");
        EXPECT_EQ(orvik::getMD5(orvik::Path(file), c.offset, c.len), expected)
            << "offset " << c.offset << " len " << c.len;
    }
    EXPECT_EQ(orvik::blobToHex(orvik::getMD5(orvik::Path(file), 0, 0)), "d41d8cd98f00b204e9800998ecf8427e");
    // A missing file is an error and is not treated like an empty range.
    EXPECT_THROW(orvik::getMD5(orvik::Path(dir / "missing"), 0, 1), orvik::exception::FileNotExist);
}
