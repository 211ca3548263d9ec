// The service's writers of stored files under I/O faults and power cuts: the CA bundle rebuilt at start, the
// client's file copy, a plan's stored script and the mass-deploy credentials file. The database update at start has its
// power-cut case beside its other tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "orvik/os/fs_util.h"
#include "orvik/utility"
#include "palisor/testing/file_io.h"
#include "palisor/testing/io_faults.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/cache/store.h"
#include "perenna-client/file-op.h"
#include "perenna-client/protocol/connection_info.h"
#include "platform/linux/certificate-loader.h"
#include "platform/linux/paths-impl.h"
#include "platform/script-runner.h"
#include "records/backup_plan.h"
#include "records/json_text.h"
#include "service-handlers/credential_handlers.h"
#include "support/data_dir_paths.h"

namespace {

using palisor::testing::readFile;
using palisor::testing::writeFile;

class DurableWritersTest
    : public palisor::testing::DurableWritersFixture<orvik::os::setIoFaultHook, orvik::setSleepHook> {};

TEST_F(DurableWritersTest, CertificateBundleReplacesWholeOrNotAtAll)
{
    // Without host stores the bundle is the added file and its line feed.
    palisor::testing::runInPrivateMounts({"/etc/ssl", "/usr/lib/ssl", "/usr/share/ssl", "/usr/local/ssl"}, [&] {
        const palisor::testing::TempDir source;
        const std::string bundle = dir / "certs.pem";
        expectDurable({"certificate bundle",
                       [&](const std::string& content) {
                           writeFile(source / "shipped.crt", content);
                           CertificateLoader loader(bundle);
                           loader.addAdditionalFile(source / "shipped.crt");
                           if (loader.load() != 0) {
                               throw std::runtime_error("bundle not written");
                           }
                       },
                       [&] {
                           std::string text = readFile(bundle);
                           if (text.empty() || text.back() != '\n') {
                               throw std::runtime_error("bundle without its final line feed");
                           }
                           text.pop_back();
                           return text;
                       },
                       [&] { return palisor::testing::namesIn(dir.path(), {"certs.pem"}); }});
    });
}

// A failed copy leaves what it wrote at the destination, so only power cuts are driven here.
TEST_F(DurableWritersTest, FileCopyIsWholeAfterAPowerCut)
{
    const palisor::testing::TempDir source;
    const std::string copy = dir / "copy";
    expectPowerCutSafe({"file copy",
                        [&](const std::string& content) {
                            writeFile(source / "file", content);
                            if (FSCopy(source / "file", copy, false) != 0) {
                                throw std::runtime_error("copy failed");
                            }
                        },
                        [&] { return readFile(copy); },
                        [&] { return palisor::testing::namesIn(dir.path(), {"copy"}); }});
}

class DataDirIn : public PathsImpl {
public:
    explicit DataDirIn(std::string dir) : _dir(std::move(dir)) {}
    std::string getDataDir() const override { return _dir; }

private:
    std::string _dir;
};

TEST_F(DurableWritersTest, PlanScriptReplacesWholeOrNotAtAll)
{
    Paths::instance().setImpl(new DataDirIn(dir.path()));
    ASSERT_EQ(::mkdir((dir / "script").c_str(), 0700), 0);
    BackupPlan plan;
    plan.pre_script_enabled = true;
    plan.pre_script_extension = ".sh";
    PreScriptRunner runner(plan);
    expectDurable({"plan script",
                   [&](const std::string& content) {
                       if (!runner.writeScriptFile(Json::Value(content))) {
                           throw std::runtime_error("script not written");
                       }
                   },
                   [&] { return readFile(dir / "script/pre.sh"); },
                   [&] { return palisor::testing::namesIn(dir / "script", {"pre.sh"}); }});
    Paths::instance().setImpl(nullptr);
}

// The content is the access token the file carries.
TEST_F(DurableWritersTest, MassDeployFileReplacesWholeOrNotAtAll)
{
    // The handler puts the name, backslash included, after the data folder's path.
    Paths::instance().setImpl(new palisor::testing::DataDirPaths(dir / "data"));
    Cache::KVService::getInstance().init(new Cache::MemoryStore);
    CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
    ConnectionInfo connection;
    connection.device_id = 7;
    ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, ProxyInfo{}), 0);
    CredentialStoreService::instance().set(CacheKey::PrivateKey, "private-key");
    const std::string file = dir / "data\\palisoragentagentmsiconf.json";
    ServiceDumpAuthInfoHandler handler;
    expectDurable({"mass-deploy file",
                   [&](const std::string& content) {
                       CredentialStoreService::instance().set(CacheKey::AccessToken, content);
                       Json::Value response;
                       if (handler.handle(Json::Value(), response) != 0) {
                           throw std::runtime_error("mass-deploy file not written");
                       }
                   },
                   [&] { return parseJson(readFile(file))["ACCESS_TOKEN"].asString(); },
                   [&] { return palisor::testing::namesIn(dir.path(), {"data\\palisoragentagentmsiconf.json"}); }});
    Cache::KVService::getInstance().init(nullptr);
    Paths::instance().setImpl(nullptr);
}

} // namespace
