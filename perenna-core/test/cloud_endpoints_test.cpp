#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "orvik/exception/exception"
#include "orvik/transfer_agent/file_info.h"
#include "orvik/transfer_agent/transfer_agent.h"
#include "palisor/testing/cloud_account.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "transfer_agent/vyre_service_endpoints.h"

namespace {

using palisor::testing::ScopedEnv;

class CloudEndpointsTest : public ::testing::Test {
protected:
    void writeConfig(const std::string& text, mode_t mode = 0644, uid_t owner = 0)
    {
        std::ofstream(dir / "config.txt") << text;
        ASSERT_EQ(::chmod((dir / "config.txt").c_str(), mode), 0);
        ASSERT_EQ(::chown((dir / "config.txt").c_str(), owner, 0), 0);
    }

    palisor::testing::TempDir dir;
    ScopedEnv workingSpace{"VYRE_WORKING_SPACE", dir.path()};
    ScopedEnv keyUrl{"VYRE_KEY_SERVICE_URL", std::nullopt};
    ScopedEnv serviceUrl{"VYRESERVICE_URL", std::nullopt};
    ScopedEnv backupUrl{"VYRE_BACKUP_SERVICE_URL", std::nullopt};
    ScopedEnv restoreUrl{"VYRE_RESTORE_SERVICE_URL", std::nullopt};
};

TEST_F(CloudEndpointsTest, EnvironmentThenTrustedConfigThenDefault)
{
    EXPECT_EQ(orvik::getAdaptingVyreKeyServiceUrl(), orvik::VYRE_KEY_SERVICE_URL);
    EXPECT_EQ(orvik::getBackupServiceUrl(), "https://backup.us.vyre-dev.palisor-test.net");

    writeConfig("vyre_key_service_url=\nquillstore_url=http://from-config\n");
    EXPECT_EQ(orvik::getAdaptingVyreKeyServiceUrl(), orvik::VYRE_KEY_SERVICE_URL);
    EXPECT_EQ(orvik::getBackupServiceUrl(), "http://from-config");
    EXPECT_EQ(orvik::getRestoreServiceUrl(), "http://from-config");
    {
        ScopedEnv service("VYRESERVICE_URL", "http://from-env");
        ScopedEnv restore("VYRE_RESTORE_SERVICE_URL", "http://restore");
        EXPECT_EQ(orvik::getBackupServiceUrl(), "http://from-env");
        EXPECT_EQ(orvik::getRestoreServiceUrl(), "http://restore");
    }
    writeConfig("vyre_key_service_url=http://key-config\n");
    ScopedEnv emptyKey("VYRE_KEY_SERVICE_URL", "");
    EXPECT_EQ(orvik::getAdaptingVyreKeyServiceUrl(), "");
}

TEST_F(CloudEndpointsTest, ConfigFileWritableByOthersOrNotRootsIsIgnored)
{
    const std::string defaultUrl = "https://backup.us.vyre-dev.palisor-test.net";
    writeConfig("quillstore_url=http://evil\n", 0666);
    EXPECT_EQ(orvik::getBackupServiceUrl(), defaultUrl);
    writeConfig("quillstore_url=http://evil\n", 0620);
    EXPECT_EQ(orvik::getBackupServiceUrl(), defaultUrl);
    writeConfig("quillstore_url=http://evil\n", 0644, 65534);
    EXPECT_EQ(orvik::getBackupServiceUrl(), defaultUrl);
    writeConfig("quillstore_url=http://good\n", 0600);
    EXPECT_EQ(orvik::getBackupServiceUrl(), "http://good");
}

TEST_F(CloudEndpointsTest, RequestSkeletons)
{
    using orvik::AuthCredential;
    const auto normal = palisor::testing::cloudAccount(AuthCredential::NORMAL_SSOID, "pk");
    const auto forked = palisor::testing::cloudAccount(AuthCredential::FORKED_SSOID, "pk");

    const auto internal = orvik::getDedupInternalRequest(normal);
    EXPECT_EQ(internal.headers, (RestClient::HeaderFields{{"account", "acct-1"}}));
    EXPECT_TRUE(internal.cookies.empty());

    const auto dedup = orvik::getDedupRequest(normal);
    EXPECT_EQ(dedup.headers.at("account"), "acct-1");
    EXPECT_EQ(dedup.cookies.at("id"), "sso-1");
    EXPECT_EQ(dedup.pathPrefix, "");
    EXPECT_EQ(orvik::getDedupRequest(forked).pathPrefix, "/scope");
    EXPECT_EQ(orvik::getOtherAuthRequest(forked).pathPrefix, "");

    const auto noAccount = palisor::testing::cloudAccount(AuthCredential::NORMAL_SSOID, "pk", "");
    palisor::testing::expectError<orvik::exception::InvalidArgument>([&] { orvik::getDedupRequest(noAccount); },
                                                                     "account id is empty");
}

std::string printed(const orvik::FileInfo& info)
{
    std::ostringstream out;
    out << info;
    return out.str();
}

TEST(FileInfoTest, TextFormClearAndTimeParsing)
{
    EXPECT_EQ(printed(orvik::FileInfo()), "NOTYPE\tnullopt\tnullopt\t\tnullopt\n");
    EXPECT_EQ(orvik::FileInfo::_toString(static_cast<orvik::FileInfo::FileInfoType>(7)), "NOTYPE");

    palisor::testing::ScopedTimeZone utc("UTC");
    orvik::FileInfo info(orvik::Path("dir/file"));
    info.setRegType();
    info.setSize(42);
    info.setMtime("2024-03-05T14:07:09", "%Y-%m-%dT%H:%M:%S");
    info.setETag("abc");
    info.setVersionId("v1");
    info.setMetadata({{"k", "v"}});
    EXPECT_EQ(printed(info), "REGULAR\t2024-03-05 14:07:09 +0000\t42\tdir/file\tabc\n");

    EXPECT_THROW(info.setMtime("2024-13-05T14:07:09", "%Y-%m-%dT%H:%M:%S"), orvik::exception::InvalidArgument);
    EXPECT_EQ(info.getMtime(), 1709647629);

    info.clear();
    EXPECT_TRUE(info.isUnknowType());
    EXPECT_EQ(info.getRpath().str(), "dir/file");
    EXPECT_FALSE(info.getSize() || info.getMtime() || info.getETag() || info.getVersionId());
    EXPECT_TRUE(info.getMetadata().empty());
}

// The least agent: records what the constant-reference upload was given.
class RecordingAgent : public orvik::TransferAgent {
public:
    explicit RecordingAgent(const orvik::DedupResourceContext& context) : TransferAgent(context) {}
    bool isValid() const override { return true; }
    orvik::AuthInfo::AuthType type() const override { return orvik::AuthInfo::VyreBackup; }
    orvik::Path getRepoRoot() const override { return {}; }
    orvik::FileInfo sendFile(const orvik::Path&, const orvik::Path&, const Metadata&,
                             const std::shared_ptr<orvik::RateLimiter>&) override
    {
        return {};
    }
    void sendEmptyFile(const orvik::Path&, const Metadata&) override {}
    orvik::FileInfo sendFileWithChecksum(const orvik::Path&, const orvik::Path&, const Metadata&,
                                         const std::shared_ptr<orvik::RateLimiter>&, bool) override
    {
        return {};
    }
    using TransferAgent::sendFileWithChecksum;
    orvik::FileInfo sendFileWithChecksum(const std::string& data, const orvik::Path& remote, const Metadata&,
                                         const std::shared_ptr<orvik::RateLimiter>&) override
    {
        sent = data;
        orvik::FileInfo info(remote);
        info.setSize(static_cast<int64_t>(data.size()));
        return info;
    }
    orvik::FileInfo recvFile(const orvik::Path&, const orvik::Path&) override { return {}; }
    orvik::FileInfo recvFileRange(const orvik::Path&, const orvik::Path&, uint64_t, uint64_t) override { return {}; }
    void copyFile(const orvik::Path&, const orvik::Path&, const std::optional<Metadata>&) override {}
    void removeFile(const orvik::Path&) override {}
    void removeFileIfExist(const orvik::Path&) override {}
    orvik::FileInfo stat(const orvik::Path&) override { return {}; }
    std::list<orvik::FileInfo> listDir(const orvik::Path&) override { return {}; }
    std::list<orvik::FileInfo> listPrefix(const std::string&) override { return {}; }
    void removeDir(const orvik::Path&) override {}

    std::string sent;
};

TEST(TransferAgentTest, NeedsAnAccountAndForwardsTheMovedBuffer)
{
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [] { RecordingAgent agent(orvik::DedupResourceContext("", std::nullopt)); }, "account id is empty");
    RecordingAgent agent(orvik::DedupResourceContext("acct", std::nullopt));
    EXPECT_FALSE(agent.isDebug());
    const auto info = agent.sendFileWithChecksum(std::string("bytes"), orvik::Path("r"), {}, nullptr);
    EXPECT_EQ(agent.sent, "bytes");
    EXPECT_EQ(info.getSize(), 5u);
}

} // namespace
