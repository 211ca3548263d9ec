/*
 * Checks the record that describes a repository, from its storage algorithm pair up to its JSON
 * text and back. Helpers build a valid record as a JSON value, a test removes or replaces one
 * member, and parse sends the result through text into FromJsonStr. Parsing refuses missing or
 * wrongly typed required members and incomplete key information. Some wrong values pass it, such
 * as an unknown repository type or algorithm, and are refused later by the call that interprets
 * them.
 */
#include <gtest/gtest.h>

#include <json/value.h>

#include <string>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "orvik/random.h"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/repository/repo_info/repo_info_arguments.h"
#include "zelmdedup-engine/repository/storage_algorithm.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;

namespace {

// Sizes of 48 and 512 bytes and a nonzero CRC are what parsing accepts, so a test that spoils one
// of the three knows the other two are good.
EncryptKeyInfo sampleKeys()
{
    return EncryptKeyInfo(orvik::randomBlob(48), orvik::randomBlob(512), 0x1234abcd);
}

// Asks for encryption but sets no key information; such a record still parses, so tests about
// other members can use it as it is.
Json::Value serverJson()
{
    return RepoInfoArguments::CreateServerRepoInfoArguments(StorageAlgorithm::CreateDefaultWithEncryptFlag(true),
                                                            orvik::ServerRepoType::Ksl, true, false)
        .toJson();
}

Json::Value serverJsonWithKeys(const EncryptKeyInfo& keys)
{
    // The creation call takes no keys, so they are put into the finished record before it is
    // turned into JSON.
    RepoInfoArguments arguments = RepoInfoArguments::CreateServerRepoInfoArguments(
        StorageAlgorithm::CreateDefaultWithEncryptFlag(true), orvik::ServerRepoType::Ksl, true, false);
    arguments.encryptKeyInfo = keys;
    return arguments.toJson();
}

RepoInfoArguments parse(const Json::Value& json)
{
    // Goes through text on purpose, so that the parser and its type checks run on what a file
    // would hold.
    return RepoInfoArguments::FromJsonStr(orvik::fmt::to_string(json));
}

} // namespace

TEST(StorageAlgorithmTest, NamesAndTestsOfEveryValue)
{
    struct Case {
        CompressAlgorithm compress;
        EncryptAlgorithm encrypt;
        std::string name;
        bool compressed;
        bool encrypted;
    };
    const std::vector<Case> cases{
        {CompressAlgorithm::NONE, EncryptAlgorithm::NONE, "Compress_NONE_Encrypt_NONE", false, false},
        {CompressAlgorithm::LZ4, EncryptAlgorithm::X25519, "Compress_LZ4_Encrypt_X25519", true, true},
        {CompressAlgorithm::ZSTD, EncryptAlgorithm::NONE, "Compress_ZSTD_Encrypt_NONE", true, false},
    };
    for (const Case& c : cases) {
        const StorageAlgorithm algorithm{c.compress, c.encrypt};
        EXPECT_EQ(algorithm.toString(), c.name);
        EXPECT_EQ(algorithm.isRepoCompressed(), c.compressed) << c.name;
        EXPECT_EQ(algorithm.isRepoEncrypted(), c.encrypted) << c.name;
    }
    // The inner parentheses are needed because the preprocessor would split the macro argument at
    // the comma between the braces. An unset pair still has a name, while the two predicates
    // refuse it in the next test.
    EXPECT_EQ((StorageAlgorithm{CompressAlgorithm::NOT_SET, EncryptAlgorithm::NOT_SET}.toString()),
              "Compress_NOT_SET_Encrypt_NOT_SET");
}

TEST(StorageAlgorithmTest, UnsetAndUnknownValuesAreRefused)
{
    // The casts make values outside the named ones. Naming and testing both throw on them instead
    // of falling back to a default.
    expectError<ex::InvalidArgument>([] { StorageAlgorithm::ToString(static_cast<CompressAlgorithm>(3)); },
                                     "Invalid compressAlgorithm[3]");
    expectError<ex::InvalidArgument>([] { StorageAlgorithm::ToString(static_cast<EncryptAlgorithm>(2)); },
                                     "Invalid encryptAlgorithm[2]");
    // NOT_SET can be printed but not answered with yes or no, so the predicate throws and reports
    // its number, 255.
    expectError<ex::InvalidArgument>([] { StorageAlgorithm::IsRepoCompressed(CompressAlgorithm::NOT_SET); },
                                     "invalid compress algorithm[255]");
    expectError<ex::InvalidArgument>([] { StorageAlgorithm::IsRepoEncrypted(EncryptAlgorithm::NOT_SET); },
                                     "invalid encrypt algorithm[255]");
    expectError<ex::InvalidArgument>([] { StorageAlgorithm::IsRepoEncrypted(static_cast<EncryptAlgorithm>(7)); },
                                     "invalid encrypt algorithm[7]");
}

TEST(StorageAlgorithmTest, JsonKeepsLowByteAndNeedsBothMembers)
{
    const StorageAlgorithm zstd{CompressAlgorithm::ZSTD, EncryptAlgorithm::X25519};
    EXPECT_EQ(StorageAlgorithm::FromJson(zstd.toJson()), zstd);
    EXPECT_EQ(StorageAlgorithm::CreateDefaultWithEncryptFlag(false),
              (StorageAlgorithm{CompressAlgorithm::LZ4, EncryptAlgorithm::NONE}));

    Json::Value json(Json::objectValue);
    // Only the low byte is kept: 257 is 0x101, which leaves 1, the value of LZ4.
    json["compress_algorithm"] = 257;
    json["encrypt_algorithm"] = 9;
    const StorageAlgorithm lowBytes = StorageAlgorithm::FromJson(json);
    EXPECT_EQ(lowBytes.compressAlgorithm, CompressAlgorithm::LZ4);
    // 9 names no known algorithm, yet FromJson keeps it; the refusal comes when the value is named
    // or tested.
    EXPECT_EQ(static_cast<unsigned>(lowBytes.encryptAlgorithm), 9u);

    json.removeMember("encrypt_algorithm");
    EXPECT_THROW(StorageAlgorithm::FromJson(json), ex::InvalidArgument);
}

TEST(RepoInfoArgumentsTest, ServerAndAgentRecordsRoundTrip)
{
    const RepoInfoArguments server = RepoInfoArguments::CreateServerRepoInfoArguments(
        StorageAlgorithm::CreateDefaultWithEncrypt(EncryptAlgorithm::NONE), orvik::ServerRepoType::Azure, false, true);
    const Json::Value serverForm = server.toJson();
    // A server record holds the WORM flag and no dedup source, and an agent record is the other
    // way round. Keys that are not set leave their member out altogether instead of writing a
    // null.
    EXPECT_TRUE(serverForm["is_worm_supported"].asBool());
    EXPECT_FALSE(serverForm.isMember("dedup_source"));
    EXPECT_FALSE(serverForm.isMember("encrypt_key_info"));
    EXPECT_EQ(serverForm["repo_type"].asUInt(), 10u);
    EXPECT_EQ(serverForm["repo_flag"].asUInt64(), 0u);
    EXPECT_EQ(parse(serverForm), server);
    EXPECT_EQ(parse(serverForm).getRepoType<orvik::ServerRepoType>(), orvik::ServerRepoType::Azure);

    RepoInfoArguments agent = RepoInfoArguments::CreateAgentRepoInfoArguments(
        StorageAlgorithm{CompressAlgorithm::ZSTD, EncryptAlgorithm::X25519}, orvik::AgentRepoType::FS, true,
        DedupSource::Agent);
    agent.encryptKeyInfo = sampleKeys();
    // Recovered is the lowest flag bit, so the stored repo_flag below is 1.
    agent.repoFlags.set(RepoFlag::Recovered);
    const Json::Value agentForm = agent.toJson();
    EXPECT_FALSE(agentForm.isMember("is_worm_supported"));
    EXPECT_EQ(agentForm["dedup_source"].asUInt(), 4u);
    EXPECT_EQ(agentForm["repo_flag"].asUInt64(), 1u);
    // The key bytes are stored as standard base64, since raw bytes could not stand in JSON text;
    // decoding the member must give back vyreKey exactly.
    EXPECT_EQ(orvik::fromBase64(agentForm["encrypt_key_info"]["remote_encrypted_data_key"].asString(),
                                orvik::Base64Mode::STANDARD),
              agent.encryptKeyInfo->vyreKey);
    const RepoInfoArguments loaded = parse(agentForm);
    EXPECT_EQ(loaded, agent);
    EXPECT_TRUE(loaded.repoFlags.test(RepoFlag::Recovered));
    EXPECT_EQ(loaded.getRepoType<orvik::AgentRepoType>(), orvik::AgentRepoType::FS);
}

TEST(RepoInfoArgumentsTest, OptionalMembersDefaultAndUnknownMembersAreIgnored)
{
    Json::Value json = serverJson();
    // A record without flags loads as if none were set, which gives a raw value of 0.
    json.removeMember("repo_flag");
    // 0x102 is cut to its low byte 2, the value of Server, in the same way as the algorithm
    // numbers.
    json["dedup_source"] = 0x102;
    json["some_future_member"] = "x";
    const RepoInfoArguments loaded = parse(json);
    EXPECT_EQ(loaded.repoFlags.raw(), 0u);
    ASSERT_TRUE(loaded.dedupSource.has_value());
    EXPECT_EQ(*loaded.dedupSource, DedupSource::Server);
}

TEST(RepoInfoArgumentsTest, MalformedTextIsRefusedInStepOrder)
{
    // Emptiness is tested before the type, so "", "{}" and "[]" share one message. An array with
    // elements gets as far as the type check, whose message puts the text in its own brackets,
    // hence the doubled ones.
    expectError<ex::InvalidDataStructure>([] { RepoInfoArguments::FromJsonStr(""); }, "Empty repoInfoArgumentsJson");
    expectError<ex::InvalidDataStructure>([] { RepoInfoArguments::FromJsonStr("{}"); }, "Empty repoInfoArgumentsJson");
    expectError<ex::InvalidDataStructure>([] { RepoInfoArguments::FromJsonStr("[]"); }, "Empty repoInfoArgumentsJson");
    expectError<ex::InvalidDataStructure>([] { RepoInfoArguments::FromJsonStr("[1,2]"); }, "Invalid type[[1,2]]");
    EXPECT_THROW(RepoInfoArguments::FromJsonStr("{\"repo_type\":"), ex::InvalidArgument);

    // These three members have no default. The label streamed after the check tells which one was
    // accepted when it was missing.
    for (const char* required : {"storage_algorithm", "repo_type", "is_global_dedup_supported"}) {
        Json::Value json = serverJson();
        json.removeMember(required);
        EXPECT_THROW(parse(json), ex::InvalidArgument) << required;
    }
    Json::Value wrongType = serverJson();
    // A string is not converted to a bool, whatever it says.
    wrongType["is_worm_supported"] = "yes";
    EXPECT_THROW(parse(wrongType), ex::InvalidArgument);
}

TEST(RepoInfoArgumentsTest, KeyInformationMustBeCompleteAndSized)
{
    const EncryptKeyInfo keys = sampleKeys();

    Json::Value shortLocal = serverJsonWithKeys(keys);
    // Dropping one byte leaves 47 of 48. The message lists expected and found size for each key,
    // so the other pair stays at [512][512].
    shortLocal["encrypt_key_info"]["local_encrypted_data_key"] =
        orvik::toBase64(keys.localKey.substr(1), orvik::Base64Mode::STANDARD);
    expectError<ex::InvalidDataStructure>([&] { parse(shortLocal); }, "Unmatched key size(s)[48][47]:[512][512]");

    Json::Value noCrc = serverJsonWithKeys(keys);
    // A CRC of 0 counts as not set, so the key information is refused although both keys have the
    // right size.
    noCrc["encrypt_key_info"]["public_key_crc"] = 0;
    expectError<ex::Exception>([&] { parse(noCrc); }, "bad encryption key, result[3]");

    Json::Value notBase64 = serverJsonWithKeys(keys);
    notBase64["encrypt_key_info"]["remote_encrypted_data_key"] = "not base64!";
    EXPECT_THROW(parse(notBase64), ex::Exception);
}

// Wrapped keys can be unwrapped with facts that are not secret; no error text may carry them.
TEST(RepoInfoArgumentsTest, ErrorsNeverQuoteKeyMaterial)
{
    const EncryptKeyInfo keys = sampleKeys();
    const std::string localText = orvik::toBase64(keys.localKey, orvik::Base64Mode::STANDARD);
    const std::string remoteText = orvik::toBase64(keys.vyreKey, orvik::Base64Mode::STANDARD);

    // Each text fails at a different step: a missing member outside the key block, a missing one
    // inside it, a wrong type inside it, and unfinished JSON.
    std::vector<std::string> texts;
    Json::Value noType = serverJsonWithKeys(keys);
    noType.removeMember("repo_type");
    texts.push_back(orvik::fmt::to_string(noType));
    Json::Value noKeyCrc = serverJsonWithKeys(keys);
    noKeyCrc["encrypt_key_info"].removeMember("public_key_crc");
    texts.push_back(orvik::fmt::to_string(noKeyCrc));
    Json::Value badRemote = serverJsonWithKeys(keys);
    // With the number in its place the remote key is no longer in this text, so this case guards
    // the local key alone.
    badRemote["encrypt_key_info"]["remote_encrypted_data_key"] = 5;
    texts.push_back(orvik::fmt::to_string(badRemote));
    const std::string whole = orvik::fmt::to_string(serverJsonWithKeys(keys));
    // Cutting the final brace makes the whole text unparsable while both keys are still in it, the
    // case where a parser could quote its input.
    texts.push_back(whole.substr(0, whole.size() - 1));

    for (const std::string& text : texts) {
        try {
            RepoInfoArguments::FromJsonStr(text);
            // Without this a text that parsed would skip the catch block and pass unnoticed. It
            // prints the length and not the text, which holds the keys.
            ADD_FAILURE() << "accepted " << text.size() << " bytes";
        } catch (const ex::Exception& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.find(localText), std::string::npos) << message;
            EXPECT_EQ(message.find(remoteText), std::string::npos) << message;
        }
    }
}

TEST(RepoInfoArgumentsTest, RepoTypeOfTheOtherKindOrUnknownIsRefused)
{
    // Parsing does not know which kind the caller expects, so the record loads; the mismatch shows
    // up when the type is asked for as an agent type.
    const RepoInfoArguments server = parse(serverJson());
    expectError<ex::InvalidDataStructure>([&] { server.getRepoType<orvik::AgentRepoType>(); },
                                          "Invalid repoTypeVariant");
    Json::Value unknown = serverJson();
    // Server and agent types share one range of numbers, and 11 belongs to neither. Parsing keeps
    // it, so the error appears on conversion.
    unknown["repo_type"] = 11;
    const RepoInfoArguments loaded = parse(unknown);
    expectError<ex::InvalidArgument>([&] { loaded.getRepoType<orvik::ServerRepoType>(); }, "Unknown repoTypeVal[11]");
}
