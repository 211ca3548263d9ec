#include <gtest/gtest.h>

#include <boost/archive/text_oarchive.hpp>
#include <boost/optional/optional_io.hpp>
#include <functional>
#include <sstream>
#include <string>

#include "orvik/exception/exception"
#include "zelmdedup-engine/worker/bounded_text_iarchive.h"
#include "zelmdedup-engine/worker/records.h"

using namespace DedupAgent::Worker;
namespace Req = DedupAgent::Worker::RequestCmd;
namespace Resp = DedupAgent::Worker::ResponseCmd;
using DedupAgent::Backup::CloneInfo;

namespace {

const std::string kPreamble = "22 serialization::archive 19 ";

template <class T> std::string archiveText(const T& record)
{
    std::ostringstream out;
    boost::archive::text_oarchive archive(out);
    archive << record;
    return out.str();
}

// Through the archive the protocol decodes with.
template <class T> T fromText(const std::string& text)
{
    std::istringstream in(text);
    BoundedTextIArchive archive(in, text.size());
    T record;
    archive >> record;
    return record;
}

template <class T> bool decodes(const std::string& text)
{
    try {
        fromText<T>(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

Req::WriteShm twoPieces()
{
    Req::WriteShm write;
    write.seqId = 9;
    write.records.push_back({4096, 8192, DedupEngine::Zero, 16, orvik::ChargeInfo::ByDedupSize});
    write.records.push_back({0, 4096, DedupEngine::Hole, 0, orvik::ChargeInfo::None});
    write.bufSlotId = 5;
    return write;
}

Resp::OpenWorkerStream openedStream()
{
    Resp::OpenWorkerStream opened;
    opened.shmName = "shm";
    opened.shmSize = 1048576;
    opened.shmSlotLen = 4096;
    opened.streamId = 200;
    opened.vyreReadToken = "t";
    return opened;
}

Resp::GetDebugStatistic twoStageGroups()
{
    Resp::GetDebugStatistic statistic;
    statistic.stages["a"].push_back({"CHUNK", 3, true, "ok", 2, 1, true, 7});
    statistic.stages["b"].push_back({"DEDUP", 0, false, "", 0, 0, false, 0});
    return statistic;
}

} // namespace

// The archive form is what the worker and the stream of another build exchange: pinned token by token.
TEST(WorkerRecordsTest, GoldenArchiveTokens)
{
    Req::WriteClone clone;
    clone.seqId = 1;
    clone.offset = 8192;
    clone.chargeType = orvik::ChargeInfo::ByTransferSize;
    clone.cloneFilePath = "/s p";
    clone.cloneInfos = {CloneInfo(4096, 8192), CloneInfo(65536, 4096)};

    Resp::OpenWorkerStream withConfig = openedStream();
    withConfig.connectionConfigId = 7;

    Req::ChangeUploadRate rate;
    rate.streamId = 3;
    rate.timeRates = {orvik::TimeRate(60, 1000), orvik::TimeRate(120, -1)};

    Req::Open open;
    open.file_path = "/f";
    open.defragments = {{1, 2}, {3, 4}};

    Header header;
    header.cmd = CMD_CHANGE_UPLOAD_RATE;

    const std::pair<std::string, std::string> cases[] = {
        {archiveText(Req::CheckConnectionAccept()), "0 0"},
        {archiveText(Req::GetDebugStatistic()), "0 0"},
        {archiveText(header), "0 0 13 0 0"},
        {archiveText(Req::WriteShm()), "0 0 0 0 0 0 0 -1"},
        {archiveText(twoPieces()), "0 0 9 0 0 2 0 0 0 4096 8192 1 16 2 0 4096 2 0 0 5"},
        // Each clone range travels as construction data, then as the object.
        {archiveText(clone), "0 0 1 8192 1 4 /s p 0 0 2 0 4096 8192 0 0 4096 8192 65536 4096 65536 4096"},
        {archiveText(openedStream()), "0 0 0  3 shm 1048576 4096 0  0 200 1 t 0  0 1 0"},
        {archiveText(withConfig), "0 0 0  3 shm 1048576 4096 0  0 200 1 t 0  0 1 1 7"},
        {archiveText(rate), "0 0 3 0 0 2 0 0 0 60 1000 120 -1"},
        {archiveText(open), "0 0 2 /f 0  0 0 0  0  0  0  0 0 2 0 0 0 1 2 3 4"},
        {archiveText(twoStageGroups()),
         "0 0 0  0 0 2 0 0 0 1 a 0 0 1 0 0 0 5 CHUNK 3 1 2 ok 2 1 1 7 1 b 1 0 5 DEDUP 0 0 0  0 0 0 0"},
    };
    for (const auto& [text, tokens] : cases) {
        EXPECT_EQ(text, kPreamble + tokens);
    }
}

TEST(WorkerRecordsTest, RoundTripsKeepEveryMember)
{
    Req::OpenWorkerStream stream;
    stream.name = "stream one";
    stream.authText = "{\"user\": \"a b\",\n\"key\": \"\\u0000\"}\r\n";
    stream.cryptoKey = std::string("k\0y", 3);
    stream.pubKeyCrc = 0xffffffffu;
    const Req::OpenWorkerStream streamBack = fromText<Req::OpenWorkerStream>(archiveText(stream));
    EXPECT_EQ(streamBack.name, stream.name);
    EXPECT_EQ(streamBack.authText, stream.authText);
    EXPECT_EQ(streamBack.cryptoKey, stream.cryptoKey);
    EXPECT_EQ(streamBack.pubKeyCrc, stream.pubKeyCrc);

    const Req::WriteShm write = fromText<Req::WriteShm>(archiveText(twoPieces()));
    ASSERT_EQ(write.records.size(), 2u);
    EXPECT_EQ(write.records[1].type, DedupEngine::Hole);
    EXPECT_EQ(write.records[0].chargeType, orvik::ChargeInfo::ByDedupSize);
    EXPECT_EQ(write.bufSlotId, 5);

    Req::WriteClone clone;
    clone.cloneInfos = {CloneInfo(1, 2), CloneInfo(3, 4), CloneInfo(5, 6)};
    EXPECT_EQ(fromText<Req::WriteClone>(archiveText(clone)).cloneInfos, clone.cloneInfos);

    Resp::OpenWorkerStream withConfig = openedStream();
    withConfig.connectionConfigId = 7;
    EXPECT_EQ(fromText<Resp::OpenWorkerStream>(archiveText(withConfig)).connectionConfigId,
              boost::optional<uint64_t>(7));
    EXPECT_FALSE(fromText<Resp::OpenWorkerStream>(archiveText(openedStream())).connectionConfigId);
    EXPECT_EQ(fromText<Resp::OpenWorkerStream>(archiveText(openedStream())).streamId, 200);

    const Resp::GetDebugStatistic statistic = fromText<Resp::GetDebugStatistic>(archiveText(twoStageGroups()));
    ASSERT_EQ(statistic.stages.size(), 2u);
    EXPECT_EQ(statistic.stages.at("a").front().moduleStatus, "ok");
    EXPECT_EQ(statistic.stages.at("a").front().nextStageFull, 7u);

    Resp::GetStatistic progress;
    progress.progress = "{\"a\": 1}";
    progress.profilings = {"x", "", "y z"};
    EXPECT_EQ(fromText<Resp::GetStatistic>(archiveText(progress)).profilings, progress.profilings);
}

TEST(WorkerRecordsTest, MalformedTextDoesNotDecode)
{
    const std::pair<std::string, bool (*)(const std::string&)> cases[] = {
        {kPreamble + "0 0 2", decodes<Req::CloseWorkerStream>}, // bool other than 0 or 1
        {kPreamble + "0 0", decodes<Req::CloseWorkerStream>},   // missing token
        {kPreamble + "0 0 x", decodes<Req::Read>},
        {kPreamble + "0 0 3 abc 1", decodes<Req::Open>}, // a bool where a string is due // not a number
        {"23 serialization::archiveX 19 0 0 1", decodes<Req::CloseWorkerStream>}, // not the archive signature
        {"22 serialization::archive 99 0 0 1", decodes<Req::CloseWorkerStream>},  // a newer library version
    };
    for (const auto& [text, decoder] : cases) {
        EXPECT_FALSE(decoder(text)) << text;
    }
    EXPECT_TRUE(decodes<Req::CloseWorkerStream>(kPreamble + "0 0 1"));
    EXPECT_TRUE(decodes<Req::CheckPoint>(kPreamble + "0 0 3 abc"));
    // An enumeration value outside its enumerators is narrowed and left to the handler to judge.
    EXPECT_EQ(fromText<Req::WriteClone>(kPreamble + "0 0 1 2 7 0  0 0 0 0").chargeType, 7);
}

namespace {

// `text` with "{N}" replaced by the most (or, with `above`, one more than) the bytes after it can
// hold: a string length leaves out its separator, a count does not.
std::string withBound(const std::string& text, bool separated, bool above)
{
    const size_t at = text.find("{N}");
    const size_t rest = text.size() - at - 3;
    const size_t room = separated ? rest - 1 : rest;
    return text.substr(0, at) + std::to_string(above ? room + 1 : room) + text.substr(at + 3);
}

// A record of type T with its string member set to "MARK", as text whose length of it is "{N}".
template <class T> std::string markedString(void (*mark)(T&))
{
    T record;
    mark(record);
    std::string text = archiveText(record);
    text.replace(text.find("4 MARK"), 1, "{N}");
    return text;
}

struct BoundCase {
    std::string name;
    std::string text;
    bool separated;
    std::function<void(const std::string&)> decode;
};

template <class T> std::function<void(const std::string&)> decoder()
{
    return [](const std::string& text) { fromText<T>(text); };
}

} // namespace

// Numbers inside a message that declare more than the message holds: refused before anything is
// sized, for the signature, every string and every collection of every record.
TEST(WorkerRecordsTest, LengthsAndCountsBeyondTheBytesLeftAreCorrupt)
{
    const BoundCase cases[] = {
        {"signature", "{N} serialization::archive 19 0 0 1", true, decoder<Req::CloseWorkerStream>()},
        {"OpenWorkerStream.name", markedString<Req::OpenWorkerStream>([](auto& r) { r.name = "MARK"; }), true,
         decoder<Req::OpenWorkerStream>()},
        {"OpenWorkerStream.encryptedCryptoKey",
         markedString<Req::OpenWorkerStream>([](auto& r) { r.encryptedCryptoKey = "MARK"; }), true,
         decoder<Req::OpenWorkerStream>()},
        {"Open.progress", markedString<Req::Open>([](auto& r) { r.progress = "MARK"; }), true, decoder<Req::Open>()},
        {"Open.defragments", kPreamble + "0 0 2 /f 0  0 0 0  0  0  0  0 0 {N} 0 0 0 1 2 3 4", false,
         decoder<Req::Open>()},
        {"WriteShm.records", kPreamble + "0 0 9 0 0 {N} 0 0 0 4096 8192 1 16 2 0 4096 2 0 0 5", false,
         decoder<Req::WriteShm>()},
        {"WriteClone.cloneFilePath", markedString<Req::WriteClone>([](auto& r) { r.cloneFilePath = "MARK"; }), true,
         decoder<Req::WriteClone>()},
        {"WriteClone.cloneInfos",
         kPreamble + "0 0 1 8192 1 4 /s p 0 0 {N} 0 4096 8192 0 0 4096 8192 65536 4096 65536 4096", false,
         decoder<Req::WriteClone>()},
        {"Close.packedNtfsPreloadOffset", markedString<Req::Close>([](auto& r) { r.packedNtfsPreloadOffset = "MARK"; }),
         true, decoder<Req::Close>()},
        {"CheckPoint.rootPath", kPreamble + "0 0 {N} abc", true, decoder<Req::CheckPoint>()},
        {"ChangeUploadRate.timeRates", kPreamble + "0 0 3 0 0 {N} 0 0 0 60 1000 120 -1", false,
         decoder<Req::ChangeUploadRate>()},
        {"Notify.err", markedString<Resp::Notify>([](auto& r) { r.err = "MARK"; }), true, decoder<Resp::Notify>()},
        {"OpenWorkerStream.vyreReadToken",
         markedString<Resp::OpenWorkerStream>([](auto& r) { r.vyreReadToken = "MARK"; }), true,
         decoder<Resp::OpenWorkerStream>()},
        {"Open.err", markedString<Resp::Open>([](auto& r) { r.err = "MARK"; }), true, decoder<Resp::Open>()},
        {"WriteShm.err", markedString<Resp::WriteShm>([](auto& r) { r.err = "MARK"; }), true,
         decoder<Resp::WriteShm>()},
        {"Read.result", markedString<Resp::Read>([](auto& r) { r.result = "MARK"; }), true, decoder<Resp::Read>()},
        {"GetStatistic.profilings", markedString<Resp::GetStatistic>([](auto& r) { r.profilings = {"MARK"}; }), true,
         decoder<Resp::GetStatistic>()},
        {"CreateBackupSession.sockPath", markedString<Resp::CreateBackupSession>([](auto& r) { r.sockPath = "MARK"; }),
         true, decoder<Resp::CreateBackupSession>()},
        {"BackupProgress.progress", markedString<Resp::BackupProgress>([](auto& r) { r.progress = "MARK"; }), true,
         decoder<Resp::BackupProgress>()},
        {"GetDebugStatistic.stages",
         kPreamble + "0 0 0  0 0 {N} 0 0 0 1 a 0 0 1 0 0 0 5 CHUNK 3 1 2 ok 2 1 1 7 1 b 1 0 5 DEDUP 0 0 0  0 0 0 0",
         false, decoder<Resp::GetDebugStatistic>()},
        {"GetDebugStatistic.stages list",
         kPreamble + "0 0 0  0 0 2 0 0 0 1 a 0 0 {N} 0 0 0 5 CHUNK 3 1 2 ok 2 1 1 7 1 b 1 0 5 DEDUP 0 0 0  0 0 0 0",
         false, decoder<Resp::GetDebugStatistic>()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.decode(withBound(c.text, c.separated, true)), orvik::exception::DataCorrupt);
        // Exactly what is left passes the bound; the text may still not decode.
        try {
            c.decode(withBound(c.text, c.separated, false));
        } catch (const orvik::exception::DataCorrupt& e) {
            ADD_FAILURE() << e.what();
        } catch (const std::exception&) {
        }
    }
    EXPECT_THROW(fromText<Req::CheckPoint>(kPreamble + "0 0 -1 x"), orvik::exception::DataCorrupt);
}
