/*
 * Runs the cloud transfer agent against a loopback object store and loopback cloud services and
 * checks both its results and the requests it sent. The fixture builds its agent at the first call
 * of agent(), and construction asks the cloud service for storage URL, container and token;
 * answers that should shape an agent must be set before that call. Object requests go to the
 * store, which records them and can be told to misbehave, while storageAccessRequests() counts the
 * separate calls for access. Tests on local files also check that failures leave no partial data.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/value.h>

#include <optional>

#include <functional>
#include <string>
#include <vector>

#include "file_checksum.h"
#include "orvik/dir_util.h"
#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/object_store_account.h"
#include "palisor/testing/plain_listener.h"
#include "palisor/testing/temp_dir.h"
#include "transfer_agent/transfer_agent_zelm_cloud.h"

namespace {

using palisor::testing::expectError;
using palisor::testing::LoopbackObjectStore;
using palisor::testing::readFile;
using palisor::testing::writeFile;

constexpr const char* Container = palisor::testing::ObjectStoreAccount::Container;

class ObjectStorageAgentTest : public ::testing::Test, protected palisor::testing::ObjectStoreAccount {
protected:
    // The agent is kept for the rest of the test, so its token, limits and last renewal time carry
    // over from one call to the next.
    orvik::TransferAgentZelmCloud& agent()
    {
        if (!_agent) {
            _agent = std::make_unique<orvik::TransferAgentZelmCloud>(auth, orvik::DedupResourceContext("acct-1", 9));
        }
        return *_agent;
    }

    // A local file with the checksum record of its whole content.
    static void writeWithChecksum(const std::string& path, const std::string& content)
    {
        writeFile(path, content);
        // One segment from offset 0 covers the content. It has to be fed the same bytes that were
        // written, because verified uploads are expected to announce their MD5.
        orvik::FileChecksumWriter checksums{orvik::Path(path)};
        checksums.startSegment(0);
        checksums.update(content.data(), content.size());
        checksums.endSegment();
    }

    // Lists what lies in the local directory, so that a leftover temporary file shows up next to
    // the target.
    std::vector<std::string> localNames() const { return palisor::testing::namesIn(local.path()); }

    palisor::testing::TempDir local;
    std::unique_ptr<orvik::TransferAgentZelmCloud> _agent;
};

TEST_F(ObjectStorageAgentTest, ConstructionFetchesStorageAccessOnceAndAddressesObjectsInTheContainer)
{
    EXPECT_EQ(agent().type(), orvik::AuthInfo::VyreBackup);
    EXPECT_TRUE(agent().isValid());
    EXPECT_EQ(storageAccessRequests(), 1u);
    EXPECT_EQ(agent().getRepoRoot().str(), "acct-1");
    // Leading slashes are dropped, however many there are, so the three spellings address one
    // object.
    for (const char* remote : {"/x/y", "x/y", "//x/y"}) {
        EXPECT_EQ(agent()._getSwiftUri(orvik::Path(remote)), "/repo/x/y") << remote;
    }
    EXPECT_EQ(agent()._getSwiftUri(orvik::Path("")), "/repo/");
    // Joined under the container, a name must not leave it.
    for (const char* remote : {"../x", "x/../../y", "./x", "x//y", "x/", "..", "/../x"}) {
        expectError<orvik::exception::InvalidArgument>([&] { agent()._getSwiftUri(orvik::Path(remote)); },
                                                       "object name [" + std::string(remote) +
                                                           "] has an empty, \".\" or \"..\" component");
        EXPECT_THROW(agent().stat(orvik::Path(remote)), orvik::exception::InvalidArgument) << remote;
    }

    expectError<orvik::exception::Exception>([&] { agent().copyFile(orvik::Path("a"), orvik::Path("b"), {}); },
                                             " unimplemented_error");
    expectError<orvik::exception::Exception>([&] { agent().removeDir(orvik::Path("a")); }, " Not implemented");
    expectError<orvik::exception::InvalidArgument>([&] { agent().setReauthInterval(-1); },
                                                   " negative reauth interval [-1]");
    // The refused calls stopped before the network. The access request made by the constructor
    // went to the cloud service and is not counted here.
    EXPECT_TRUE(store.requests().empty());
}

TEST_F(ObjectStorageAgentTest, HttpDatesAreReadAsUtcAndHeadersWhateverTheirCase)
{
    // The number is seconds since 1970 in UTC. Read as local time two hours ahead of UTC, the same
    // text would come out 7200 lower.
    EXPECT_EQ(orvik::convert_GMT_time_str("Wed, 21 Oct 2015 07:28:00 GMT"), 1445412480);
    EXPECT_THROW(orvik::convert_GMT_time_str("21/10/2015"), orvik::exception::InvalidArgument);

    RestClient::Response response;
    // Servers may write header names in any case, so the first two are spelled unusually and must
    // still be found.
    response.headers = {{"content-length", "5"}, {"LAST-MODIFIED", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"ETag", "ab"}};
    const orvik::FileInfo info = orvik::get_finfo_from_response(orvik::Path("a/b"), response);
    EXPECT_TRUE(info.isRegType());
    EXPECT_EQ(info.getSize(), 5u);
    EXPECT_EQ(info.getMtime(), 1445412480);
    EXPECT_EQ(info.getETag(), "ab");
    // A missing ETag is not replaced by an empty one; the caller gets std::out_of_range.
    response.headers.erase("ETag");
    EXPECT_THROW(orvik::get_finfo_from_response(orvik::Path("a/b"), response), std::out_of_range);
}

TEST_F(ObjectStorageAgentTest, UploadsSendTheTokenAndTheExpectedChecksum)
{
    const std::string data = "object bytes";
    const orvik::FileInfo sent = agent().sendFileWithChecksum(data, orvik::Path("/d/data"), {}, nullptr);
    EXPECT_EQ(store.object(Container, "d/data"), data);
    EXPECT_EQ(sent.getETag(), orvik::getMD5Hex(data));
    EXPECT_EQ(sent.getSize(), data.size());

    const std::string path = local / "file";
    writeWithChecksum(path, "file bytes");
    // This upload passes a limiter while the one from memory passed none, so both ways through the
    // sending code are used.
    const auto limiter = std::make_shared<orvik::RateLimiter>(1 << 30, 1.0);
    const orvik::FileInfo file =
        agent().sendFileWithChecksum(orvik::Path(path), orvik::Path("d/file"), {}, limiter, true);
    EXPECT_EQ(store.object(Container, "d/file"), "file bytes");
    EXPECT_EQ(file.getETag(), orvik::getMD5Hex("file bytes"));
    EXPECT_EQ(file.getSize(), 10u);

    agent().sendEmptyFile(orvik::Path("d/empty"), {});
    EXPECT_EQ(store.object(Container, "d/empty"), "");

    // The requests are recorded in the order of the calls: memory, file, empty. The first two
    // announce their MD5 in the etag header so that the store can compare it with what arrived;
    // the empty upload sends none.
    const auto puts = store.requestsOf("PUT");
    ASSERT_EQ(puts.size(), 3u);
    for (const auto& put : puts) {
        EXPECT_EQ(put.headers.at("x-auth-token"), store.token());
    }
    EXPECT_EQ(puts[0].headers.at("etag"), orvik::getMD5Hex(data));
    EXPECT_EQ(puts[1].headers.at("etag"), orvik::getMD5Hex("file bytes"));
    EXPECT_EQ(puts[2].bodySize, 0u);
    EXPECT_EQ(puts[2].headers.count("etag"), 0u);
}

TEST_F(ObjectStorageAgentTest, UploadsRefuseWhatIsNotARegularFileBeforeAnyRequest)
{
    const std::string target = local / "target";
    writeFile(target, "x");
    // The link points to a regular file and is refused all the same, so links are not followed.
    ASSERT_EQ(::symlink(target.c_str(), (local / "link").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so a missing check would
    // hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((local / "fifo").c_str(), 0600), 0);

    expectError<orvik::exception::FileNotExist>(
        [&] { agent().sendFile(orvik::Path(local.path()), orvik::Path("r"), {}, nullptr); },
        "[" + local.path() + "] is folder");
    expectError<orvik::exception::InvalidArgument>(
        [&] { agent().sendFile(orvik::Path(local / "fifo"), orvik::Path("r"), {}, nullptr); },
        "[" + local / "fifo" + "] is not a regular file");
    EXPECT_THROW(agent().sendFile(orvik::Path(local / "link"), orvik::Path("r"), {}, nullptr),
                 orvik::exception::Exception);
    EXPECT_THROW(agent().sendFile(orvik::Path(local / "missing"), orvik::Path("r"), {}, nullptr),
                 orvik::exception::FileNotExist);
    expectError<orvik::exception::InvalidArgument>(
        [&] { agent().sendFile(orvik::Path(target), orvik::Path(""), {}, nullptr); }, " remoteRPath is empty");
    // Every refusal above has to happen before the store hears of the upload, or a partial object
    // could remain there.
    EXPECT_TRUE(store.requests().empty());
}

TEST_F(ObjectStorageAgentTest, AWrongEtagIsDataCorruptionAndLeavesNothingBehind)
{
    const std::string path = local / "file";
    writeWithChecksum(path, "file bytes");
    struct Case {
        const char* name;
        LoopbackObjectStore::EtagAnswer answer;
        bool corruptOnTheWay;
    } cases[] = {
        {"store acknowledges a wrong Etag", LoopbackObjectStore::EtagAnswer::Wrong, false},
        {"store refuses damaged bytes", LoopbackObjectStore::EtagAnswer::Correct, true},
    };
    // In the first case the store keeps the object and answers with a wrong Etag, so the agent has
    // to notice the difference and remove the object. In the second the bytes change on the way,
    // and the store refuses them because they do not match the announced MD5. Both end as
    // DataCorrupt, for memory and for files.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.setEtagAnswer(c.answer);
        store.setCorruptUploads(c.corruptOnTheWay);
        expectError<orvik::exception::DataCorrupt>(
            [&] { agent().sendFileWithChecksum(std::string("data bytes"), orvik::Path("d/data"), {}, nullptr); },
            "File corruption detected by MD5 checksum respond by server: remote path=d/data");
        expectError<orvik::exception::DataCorrupt>(
            [&] { agent().sendFileWithChecksum(orvik::Path(path), orvik::Path("d/file"), {}, nullptr, true); },
            "File corruption detected by MD5 checksum respond by server: path=" + path);
        EXPECT_TRUE(store.objectNames(Container).empty());
    }

    // Unverified, the upload keeps what the store answered; without an Etag there is no record.
    store.setEtagAnswer(LoopbackObjectStore::EtagAnswer::Wrong);
    store.setCorruptUploads(false);
    // With the last argument false the answer is not compared, and the returned record carries the
    // store's wrong Etag.
    EXPECT_NE(agent().sendFileWithChecksum(orvik::Path(path), orvik::Path("d/plain"), {}, nullptr, false).getETag(),
              orvik::getMD5Hex("file bytes"));
    store.setEtagAnswer(LoopbackObjectStore::EtagAnswer::Missing);
    // The record of an upload needs an Etag, so an answer without one ends in an exception even
    // when nothing is verified.
    EXPECT_THROW(agent().sendFile(orvik::Path(path), orvik::Path("d/plain"), {}, nullptr), std::out_of_range);
}

TEST_F(ObjectStorageAgentTest, ListingsFollowTheMarkerAcrossPagesInAnswerOrder)
{
    for (const char* name : {"a/b/1", "a/b/2", "a/b/c/x", "a/b/c/y", "a/b/d/z", "a/b/3", "a/bc", "top"}) {
        store.putObject(Container, name, name, 1445412480);
    }
    // A limit of 2 spreads the names over several pages: seven matches come as 2, 2, 2 and 1, and
    // the short last page ends the listing after four requests.
    agent().setListPageLimit(2);

    std::vector<std::string> names;
    for (const auto& record : agent().listPrefix("/a/b")) {
        names.push_back(record.getRpath().str());
    }
    // The prefix is plain text and not a directory, so "a/bc" belongs to the result. It comes last
    // because a slash sorts before a letter.
    EXPECT_EQ(names, (std::vector<std::string>{"a/b/1", "a/b/2", "a/b/3", "a/b/c/x", "a/b/c/y", "a/b/d/z", "a/bc"}));
    auto lists = store.requestsOf("GET");
    ASSERT_EQ(lists.size(), 4u);
    EXPECT_EQ(lists[0].params.count("marker"), 0u);
    // The marker is the last name of the page before, so the fourth request continues after
    // "a/b/d/z", the sixth name.
    EXPECT_EQ(lists[1].params.find("marker")->second, "a/b/2");
    EXPECT_EQ(lists[3].params.find("marker")->second, "a/b/d/z");
    EXPECT_EQ(lists[0].params.find("prefix")->second, "a/b");
    EXPECT_EQ(lists[0].params.count("delimiter"), 0u);

    store.clearRequests();
    std::vector<std::pair<std::string, bool>> entries;
    // Unlike listPrefix, this returns names relative to the directory, and the delimiter folds
    // deeper names into one entry per subdirectory.
    for (const auto& record : agent().listDir(orvik::Path("/a/b/"))) {
        entries.emplace_back(record.getRpath().str(), record.isDirType());
        if (record.isRegType()) {
            EXPECT_EQ(record.getMtime(), 1445412480);
            // Each object was stored with its own name as content, and "a/b/1" has five bytes.
            EXPECT_EQ(record.getSize(), 5u);
        }
    }
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, bool>>{
                           {"1", false}, {"2", false}, {"3", false}, {"c", true}, {"d", true}}));
    lists = store.requestsOf("GET");
    // Five entries in pages of two make three requests: 1 and 2, then 3 and c, then d. A folded
    // directory also serves as marker, with its trailing slash.
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].params.find("prefix")->second, "a/b/");
    EXPECT_EQ(lists[0].params.find("delimiter")->second, "/");
    EXPECT_EQ(lists[2].params.find("marker")->second, "a/b/c/");

    // A directory that does not exist cannot be told from an empty one in an object store, so this
    // is no error.
    EXPECT_TRUE(agent().listDir(orvik::Path("none")).empty());
}

// Stores that misbehave on purpose: a page that does not advance, a listing without end, names
// outside what was asked for or climbing out of it.
TEST_F(ObjectStorageAgentTest, HostileListingsAreRefusedAsCorrupt)
{
    using Fault = LoopbackObjectStore::ListingFault;
    for (const char* name : {"a/b/1", "a/b/2", "a/b/3", "top"}) {
        store.putObject(Container, name, name);
    }
    agent().setListPageLimit(2);
    // The entry limit is what ends a listing whose pages keep advancing; the small value lets that
    // case finish quickly.
    agent().setListEntryLimit(50);
    struct Case {
        Fault fault;
        std::vector<std::string> objects;
        std::function<void()> list;
        std::string message;
    };
    // In this order: the objects a case adds stay in the store.
    const Case cases[] = {
        {Fault::IgnoresMarker,
         {},
         [&] { agent().listPrefix("a/b"); },
         "listing of prefix [a/b] does not advance: page after [a/b/2] ends with [a/b/2]"},
        {Fault::Endless,
         {},
         [&] { agent().listDir(orvik::Path("a")); },
         "listing of prefix [a/] goes beyond the limit of [50] entries"},
        {Fault::IgnoresPrefix,
         {},
         [&] { agent().listDir(orvik::Path("a/b")); },
         "listing of prefix [a/b/] holds entry [a/] outside it"},
        {Fault::IgnoresPrefix,
         {},
         [&] { agent().listPrefix("a/b/"); },
         "listing of prefix [a/b/] holds entry [top] outside it"},
        {Fault::None,
         {"a/b//x"},
         [&] { agent().listDir(orvik::Path("a/b")); },
         "listing of prefix [a/b/] holds entry [a/b//] with a leading / or a .."},
        {Fault::None,
         {"a/b/../../etc"},
         [&] { agent().listPrefix("a/b/"); },
         "listing of prefix [a/b/] holds entry [a/b/../../etc] with a leading / or a .."},
        {Fault::None,
         {"/etc/passwd"},
         [&] { agent().listPrefix(""); },
         "listing of prefix [] holds entry [/etc/passwd] with a leading / or a .."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        store.setListingFault(c.fault);
        for (const auto& name : c.objects) {
            // The added names sort before those already stored, since a dot comes before a slash
            // and a slash before digits and letters. Each case therefore meets its own bad name
            // first, although earlier ones remain.
            store.putObject(Container, name, "x");
        }
        expectError<orvik::exception::DataCorrupt>(c.list, " " + c.message);
    }
}

// The storage URL comes from a server answer: a plain http URL of another host gets no token.
TEST_F(ObjectStorageAgentTest, AStorageUrlOfAnotherHostOverPlainHttpGetsNoToken)
{
    // The test needs an address outside loopback, because the rule concerns plain http to other
    // hosts; without one there is nothing to try.
    const auto host = palisor::testing::nonLoopbackAddress();
    if (!host) {
        GTEST_SKIP() << "no address besides loopback";
    }
    const palisor::testing::PlainListener stranger(*host);
    Json::Value access(Json::objectValue);
    access["storage_url"] = "http://" + stranger.hostPort() + "/v1/AUTH_x";
    access["container"] = Container;
    access["token"] = "swift-token-secret";
    // This has to come before the first agent() call, which fetches the storage access.
    cloud.setStanding(palisor::testing::LoopbackCloudServices::Service::Backup, "GET", StorageAccessRoute,
                      palisor::testing::LoopbackCloudServices::json(access));
    EXPECT_THROW(agent().stat(orvik::Path("a")), orvik::exception::InvalidRequest);
    EXPECT_THROW(agent().listDir(orvik::Path("a")), orvik::exception::InvalidRequest);
    // No connection at all may reach the listener: a refusal after connecting would come too late
    // to be sure the token stayed here.
    EXPECT_EQ(stranger.connections(), 0);
}

TEST_F(ObjectStorageAgentTest, StatReadsTheObjectHeaders)
{
    store.putObject(Container, "a/obj", "12345", 1445412480);
    const orvik::FileInfo info = agent().stat(orvik::Path("/a/obj"));
    // The record keeps the path as the caller wrote it, though the slash was dropped for the
    // request.
    EXPECT_EQ(info.getRpath().str(), "/a/obj");
    EXPECT_EQ(info.getSize(), 5u);
    EXPECT_EQ(info.getMtime(), 1445412480);
    EXPECT_EQ(info.getETag(), orvik::getMD5Hex("12345"));
    EXPECT_THROW(agent().stat(orvik::Path("a/none")), orvik::exception::NotFound);
}

TEST_F(ObjectStorageAgentTest, RangedDownloadsReplaceTheTargetWithExactlyTheRange)
{
    store.putObject(Container, "a/obj", "0123456789abcdefghij", 1445412480);
    const std::string target = local / "target";
    // The old content is longer than the range, so writing over it in place would leave a tail
    // behind.
    writeFile(target, "older and longer content");

    const orvik::FileInfo range = agent().recvFileRange(orvik::Path("a/obj"), orvik::Path(target), 10, 5);
    EXPECT_EQ(readFile(target), "abcde");
    EXPECT_EQ(range.getSize(), 5u);
    // The HTTP range includes both ends: offset 10 and length 5 end at 10 + 5 - 1 = 14.
    EXPECT_EQ(store.requestsOf("GET").back().headers.at("range"), "bytes=10-14");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mode belongs to the downloaded file that took the place of the older one.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const orvik::FileInfo whole = agent().recvFile(orvik::Path("a/obj"), orvik::Path(target));
    EXPECT_EQ(readFile(target), "0123456789abcdefghij");
    EXPECT_EQ(whole.getETag(), orvik::getMD5Hex("0123456789abcdefghij"));
    // recvFile learns the size of 20 first and then asks for the range 0 to 19, so the whole
    // object goes through the ranged download.
    EXPECT_EQ(store.requestsOf("GET").back().headers.at("range"), "bytes=0-19");

    // An empty object leaves an empty file with one HEAD and no GET.
    store.putObject(Container, "a/empty", "");
    store.clearRequests();
    // A size of 0 has no valid last byte to ask for, so the one HEAD settles it and the target is
    // emptied without a GET.
    agent().recvFile(orvik::Path("a/empty"), orvik::Path(target));
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(store.requests().size(), 1u);
    EXPECT_EQ(localNames(), std::vector<std::string>{"target"});

    // An empty range is an error for a direct caller; recvFile deals with empty objects itself.
    expectError<orvik::exception::InvalidArgument>(
        [&] { agent().recvFileRange(orvik::Path("a/obj"), orvik::Path(target), 0, 0); }, " length is 0");
}

TEST_F(ObjectStorageAgentTest, AWrongDownloadLeavesTheTargetUntouched)
{
    store.putObject(Container, "a/obj", "0123456789", 1445412480);
    const std::string target = local / "target";
    struct Case {
        const char* name;
        long bodySizeChange;
        bool ignoreRange;
    } cases[] = {
        {"short body", -1, false},
        {"long body", 3, false},
        {"range ignored", 0, true},
    };
    // Five bytes from offset 2 are wanted. The faults deliver 4, 8 and the whole object of 10, and
    // each must be found before the target is replaced.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(target, "before");
        store.setBodySizeChange(c.bodySizeChange);
        store.setIgnoreRange(c.ignoreRange);
        EXPECT_THROW(agent().recvFileRange(orvik::Path("a/obj"), orvik::Path(target), 2, 5),
                     orvik::exception::DataCorrupt);
        EXPECT_EQ(readFile(target), "before");
        // A rejected download has to take its temporary file with it.
        EXPECT_EQ(localNames(), std::vector<std::string>{"target"});
    }
    // The switches keep the values of the last case, so both are set again before the message is
    // checked.
    store.setBodySizeChange(-1);
    store.setIgnoreRange(false);
    expectError<orvik::exception::DataCorrupt>(
        [&] { agent().recvFileRange(orvik::Path("a/obj"), orvik::Path(target), 2, 5); },
        "download remote path[a/obj] to local path[" + target + "], expect size[5], actual size[4], offset[2]");
}

TEST_F(ObjectStorageAgentTest, FailedAttemptsStartTheDownloadAfresh)
{
    store.putObject(Container, "a/obj", "0123456789", 1445412480);
    store.setSlowBodies(3, std::chrono::milliseconds(1));
    // Two answers of 503 and then a good one make three requests with two pauses in between. The
    // content must be exactly the object, so nothing received in a failed attempt may stay in
    // front of it.
    store.failNext("GET", 2, 503);
    const std::string target = local / "target";
    agent().recvFileRange(orvik::Path("a/obj"), orvik::Path(target), 0, 10);
    EXPECT_EQ(readFile(target), "0123456789");
    EXPECT_EQ(store.requestsOf("GET").size(), 3u);
    EXPECT_EQ(sleeps.requested().size(), 2u);
}

TEST_F(ObjectStorageAgentTest, RemovalOfAMissingObjectIsAnErrorOnlyWithoutIfExist)
{
    store.putObject(Container, "a/obj", "x");
    agent().removeFileIfExist(orvik::Path("a/obj"));
    EXPECT_FALSE(store.object(Container, "a/obj"));
    // The second removal meets a missing object and is quiet about it; removeFile reports the same
    // answer as NotFound.
    EXPECT_NO_THROW(agent().removeFileIfExist(orvik::Path("a/obj")));
    EXPECT_THROW(agent().removeFile(orvik::Path("a/obj")), orvik::exception::NotFound);
    EXPECT_EQ(store.requestsOf("DELETE").back().path, "/repo/a/obj");
}

TEST_F(ObjectStorageAgentTest, ARefusedTokenIsRenewedOnlyOnceTheIntervalHasPassed)
{
    store.putObject(Container, "a/obj", "x");
    // The agent has to exist before the token is rotated, so that it holds the old one.
    agent();
    const auto constructed = agent().getLastReauthTime();
    store.rotateToken();

    // Inside the interval the refusal stands.
    EXPECT_THROW(agent().stat(orvik::Path("a/obj")), orvik::exception::Unauthorized);
    EXPECT_EQ(storageAccessRequests(), 1u);

    // With an interval of 0 the next refusal renews at once: the HEAD gets 401, the access is
    // fetched again, and the HEAD is repeated with the new token inside the same stat call.
    agent().setReauthInterval(0);
    store.clearRequests();
    EXPECT_EQ(agent().stat(orvik::Path("a/obj")).getSize(), 1u);
    EXPECT_EQ(storageAccessRequests(), 2u);
    const auto heads = store.requestsOf("HEAD");
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].status, 401);
    EXPECT_EQ(heads[1].headers.at("x-auth-token"), store.token());
    EXPECT_GT(agent().getLastReauthTime(), constructed);

    // A 502 renews as well; a 404 never does.
    store.failNext("HEAD", 1, 502);
    EXPECT_NO_THROW(agent().stat(orvik::Path("a/obj")));
    EXPECT_EQ(storageAccessRequests(), 3u);
    EXPECT_THROW(agent().stat(orvik::Path("a/none")), orvik::exception::NotFound);
    // The count stays at 3: a missing object says nothing about the token, so no access is
    // requested for it.
    EXPECT_EQ(storageAccessRequests(), 3u);
}

TEST_F(ObjectStorageAgentTest, AnAgentGivenItsAccessCallsNoServiceUntilATokenIsRefused)
{
    // With the access handed in, the constructor has nothing to fetch. The repository root comes
    // from this structure too.
    orvik::SwiftInfo swift{store.storageUrl(), Container, store.token(), orvik::Path("root")};
    orvik::TransferAgentZelmCloud given(auth, orvik::DedupResourceContext("acct-1", std::nullopt), swift);
    store.putObject(Container, "a/obj", "x");
    EXPECT_EQ(given.stat(orvik::Path("a/obj")).getSize(), 1u);
    EXPECT_EQ(given.getRepoRoot().str(), "root");
    EXPECT_EQ(storageAccessRequests(), 0u);
}

TEST_F(ObjectStorageAgentTest, StorageNamesThatLeaveTheirPlaceAreRefusedBeforeAnyObjectRequest)
{
    struct Case {
        std::string container;
        std::optional<std::string> repoRoot;
        std::string member;
    } cases[] = {
        {"../AUTH_other/theirs", std::nullopt, "container"},
        {"", std::nullopt, "container"},
        {"..", std::nullopt, "container"},
        {".", std::nullopt, "container"},
        {"repo/sub", std::nullopt, "container"},
        {Container, "", "repo_root"},
        {Container, "..", "repo_root"},
        {Container, "acct-1/../other", "repo_root"},
        {Container, "./acct-1", "repo_root"},
        {Container, "/acct-1", "repo_root"},
        {Container, "acct-1//x", "repo_root"},
        {Container, "acct-1/", "repo_root"},
    };
    // The container must be one plain name, so even "repo/sub" is refused. The repository root may
    // have several components, but none that is empty, "." or "..", and no leading or trailing
    // slash.
    for (const auto& c : cases) {
        Json::Value access(Json::objectValue);
        access["storage_url"] = store.storageUrl();
        access["container"] = c.container;
        access["token"] = store.token();
        // Without a value the member is left out of the answer altogether, which differs from
        // sending it as an empty string.
        if (c.repoRoot) {
            access["repo_root"] = *c.repoRoot;
        }
        cloud.setStanding(palisor::testing::LoopbackCloudServices::Service::Backup, "GET", StorageAccessRoute,
                          palisor::testing::LoopbackCloudServices::json(access));
        const std::string message = palisor::testing::messageOf<orvik::exception::InvalidArgument>(
            [&] { orvik::TransferAgentZelmCloud(auth, orvik::DedupResourceContext("acct-1", 9)); });
        // The message has to name the member at fault, which shows that the intended check fired
        // and not another one.
        EXPECT_NE(message.find("member [" + c.member + "]"), std::string::npos) << message;
    }
    EXPECT_TRUE(store.requests().empty());

    Json::Value nested(Json::objectValue);
    nested["storage_url"] = store.storageUrl();
    nested["container"] = Container;
    nested["token"] = store.token();
    // The counterpart to the refusals: a nested root with a dot inside a name is accepted
    // unchanged.
    nested["repo_root"] = "acct-1/repo.2";
    cloud.setStanding(palisor::testing::LoopbackCloudServices::Service::Backup, "GET", StorageAccessRoute,
                      palisor::testing::LoopbackCloudServices::json(nested));
    EXPECT_EQ(agent().getRepoRoot().str(), "acct-1/repo.2");
}

TEST_F(ObjectStorageAgentTest, TheFactoryBuildsOnlyTheCloudAgent)
{
    struct Case {
        int type;
        std::string message;
    } refused[] = {
        {orvik::AuthInfo::S3, " should not initialize s3 ta in agent!"},
        {orvik::AuthInfo::Azure, " should not initialize azure ta in agent!"},
        {orvik::AuthInfo::Local, " should not initialize ta in mode[1]"},
        {orvik::AuthInfo::None, " should not initialize ta in mode[0]"},
        {orvik::AuthInfo::Krt, " should not initialize ta in mode[3]"},
    };
    const orvik::DedupResourceContext context("acct-1", std::nullopt);
    for (const auto& c : refused) {
        orvik::AuthInfo::DestinationInfo destination;
        destination.type = static_cast<orvik::AuthInfo::AuthType>(c.type);
        const orvik::AuthInfo other(auth.getAccountId(), "tok", auth.getAuthCredential(), destination);
        // Known types other than the cloud one throw, and the message carries the type's number
        // unless the type has a text of its own, as S3 and Azure do.
        expectError<orvik::exception::InvalidArgument>([&] { orvik::TransferAgent::factory(other, context); },
                                                       c.message);
    }
    EXPECT_EQ(storageAccessRequests(), 0u);

    orvik::AuthInfo::DestinationInfo unknown;
    // A number outside the known types gives a null pointer instead of an exception, so a caller
    // of the factory has to expect both outcomes.
    unknown.type = static_cast<orvik::AuthInfo::AuthType>(42);
    EXPECT_EQ(orvik::TransferAgent::factory(
                  orvik::AuthInfo(auth.getAccountId(), "tok", auth.getAuthCredential(), unknown), context),
              nullptr);

    const orvik::PTransferAgent cloudAgent = orvik::TransferAgent::factory(auth, context);
    ASSERT_NE(cloudAgent, nullptr);
    EXPECT_EQ(cloudAgent->type(), orvik::AuthInfo::VyreBackup);
    // The refused types caused no access request, so this one comes from building the cloud agent.
    EXPECT_EQ(storageAccessRequests(), 1u);
}

} // namespace
