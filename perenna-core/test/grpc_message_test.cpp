/*
 * Checks the helpers that turn protobuf messages into JSON or bytes and back, and the one that
 * demands that named fields are set. No server or thread is involved: each test builds its
 * messages in place, passes them through a helper and compares the text, the message or the reason
 * of the exception. Bad input is expected to raise `InvalidArgument`, and the exact reason text is
 * part of what is checked. Field presence runs through the binary and member tests, since an
 * optional field holding its default value must still count as set.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "file.pb.h"
#include "health.pb.h"
#include "orvik/exception/exception"
#include "orvik/grpc/message.h"
#include "support/thrown.h"

namespace {

namespace File = DedupEngine::Grpc::Backup::File;
namespace Health = DedupEngine::Grpc::Backup::Health;
using core_test::reasonOf;

TEST(GrpcMessageJson, PrintsCompactWithDefaultsAndProtoNames)
{
    File::StatFile::Response response;
    response.set_file_size(4096);
    response.set_status(2);
    // The whole string is compared, so field order, the absence of spaces and the snake_case names
    // all count. Fields never set are printed with their defaults. The 64-bit numbers are quoted,
    // as protobuf's JSON mapping requires, while `status` is a bare number.
    EXPECT_EQ(orvik::Grpc::MessageToString(response),
              R"({"path":"","crtime":"0","mtime":"0","stream_id":"0","session_id":"0","comp_offset":"0",)"
              R"("file_size":"4096","block":"0","status":2})");
    EXPECT_EQ(orvik::Grpc::MessageToJson(response)["file_size"].asString(), "4096");
}

TEST(GrpcMessageJson, RoundTripsAndRefusesUnknownFields)
{
    File::GetFragmentation::Response original;
    auto* block = original.add_blocks();
    block->set_offset(8192);
    block->set_length(4096);
    // 0.5 is exact in binary, so the trip through decimal text cannot change it and the comparison
    // needs no tolerance.
    block->set_ratio(0.5f);

    File::GetFragmentation::Response parsed;
    orvik::Grpc::JsonToMessage(orvik::Grpc::MessageToJson(original), parsed);
    EXPECT_TRUE(orvik::Grpc::messageEqual(original, parsed));

    File::StatFile::Request request;
    // The reason quotes the input and the full type name, so a caller can see which message the
    // text failed to fit. A known field beside the unknown one does not save the parse.
    EXPECT_EQ(
        reasonOf<orvik::exception::InvalidArgument>(
            [&] { orvik::Grpc::JsonStrToMessage(R"({"file_path":"a","nope":1})", request); }),
        R"(parse jsonStr({"file_path":"a","nope":1}) to message(DedupEngine.Grpc.Backup.File.StatFile.Request) failed)");
    EXPECT_THROW(orvik::Grpc::JsonStrToMessage("not json", request), orvik::exception::InvalidArgument);
}

TEST(GrpcMessageBinary, RoundTripsAndRejectsNullAndGarbage)
{
    File::StatFile::Request request;
    request.set_file_path("/pool/0/bucket");
    // Set to an empty string on purpose: the value equals the default, so only its presence
    // distinguishes it from a field never touched.
    request.set_connection_id("");
    const std::string bytes = orvik::Grpc::SerializeFromMessage(&request);

    File::StatFile::Request parsed;
    EXPECT_TRUE(orvik::Grpc::DeserializeToMessage(&parsed, bytes));
    EXPECT_TRUE(parsed.has_connection_id()); // explicit presence survives the wire
    EXPECT_TRUE(orvik::Grpc::messageEqual(request, parsed));

    EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>([] { orvik::Grpc::SerializeFromMessage(nullptr); }),
              "empty pointer");
    EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>([&] { orvik::Grpc::DeserializeToMessage(nullptr, bytes); }),
              "empty pointer");
    // Each byte has its top bit set, which in a varint means that another byte follows. The input
    // ends before the first field tag does, so the parse fails.
    EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>(
                  [&] { orvik::Grpc::DeserializeToMessage(&parsed, std::string("\xff\xff\xff", 3)); }),
              "parse string to message(DedupEngine.Grpc.Backup.File.StatFile.Request) failed");
}

TEST(GrpcMessageMembers, ChecksNamesInOrder)
{
    Health::Greeting::Response response;
    response.set_catalog_major_version("1");
    File::GetFragmentation::Response fragments;

    // `message` is a reference, so the messages must outlive the table, and a change to them shows
    // through it. That is why the fields are filled in only after the loop.
    struct Case {
        const google::protobuf::Message& message;
        std::list<std::string> names;
        std::string error; // empty: no throw
    };
    // Names are checked in the order given and the first failure is reported: with `no_such_field`
    // ahead of the unset `service_version`, the error names the former. An unknown field and an
    // unset one give the same wording, and an empty list passes.
    const Case cases[] = {
        {response, {}, ""},
        // A proto3 optional counts as set only when present, even with the default value.
        {response, {"service_version"}, "member [service_version] doesn't exist"},
        {response, {"no_such_field", "service_version"}, "member [no_such_field] doesn't exist"},
        // A repeated field has no presence: it is set when it holds elements.
        {fragments, {"blocks"}, "member [blocks] doesn't exist"},
    };
    for (const Case& c : cases) {
        const auto check = [&] { orvik::Grpc::throwIfMemberNoSet(c.message, c.names); };
        if (c.error.empty()) {
            EXPECT_NO_THROW(check());
        } else {
            EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>(check), c.error);
        }
    }

    // An empty string and a block with no content are enough: the helper asks whether something is
    // there, not what it holds.
    response.set_service_version("");
    fragments.add_blocks();
    EXPECT_NO_THROW(orvik::Grpc::throwIfMemberNoSet(response, {"service_version"}));
    EXPECT_NO_THROW(orvik::Grpc::throwIfMemberNoSet(fragments, {"blocks"}));
}

} // namespace
