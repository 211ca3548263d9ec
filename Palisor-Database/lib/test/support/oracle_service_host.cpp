#include "oracle_service_host.h"

#include <kst-utils/json-utils.h>

#include <palisor/testing/fake_oracle.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/process_table.h>

#include <json/writer.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace oracle_service_test {

namespace fs = std::filesystem;

std::string serviceDirectory()
{
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

std::string linkDirectory()
{
    return (fs::path(serviceDirectory()).parent_path() / "lib").string();
}

void onOracleServiceHost(const std::function<void()>& body, const std::vector<std::string>& volumes)
{
    std::vector<std::string> mounts{"/tmp", serviceDirectory()};
    if (linkDirectory() != serviceDirectory()) {
        mounts.push_back(linkDirectory());
    }
    mounts.insert(mounts.end(), volumes.begin(), volumes.end());
    palisor::testing::runInPrivateMounts(mounts, [&] {
        palisor::testing::runInPrivateOverlays({"/etc"}, [&] {
            fs::create_symlink(PALISOR_ORA_BRIDGE, fs::path(serviceDirectory()) / "ora-bridge");
            body();
        });
    });
}

FakeOracleHome::FakeOracleHome(const std::string& name, const std::string& version)
    : _path("/tmp/oracle/" + name), _version(version)
{
    fs::create_directories(_path + "/fake-instance");
    fs::create_directories(_path + "/lib");
    // The client libraries of the release, which the proxy's library links name.
    const std::string major = version.substr(0, version.find('.'));
    for (const char* library : {"libclntsh.so.", "libocci.so."}) {
        palisor::testing::writeFile(_path + "/lib/" + library + major + ".1", "");
    }
    palisor::testing::installFakeOracleTools(_path, PALISOR_FAKE_ORACLE_TOOL);
    palisor::testing::installFakeOracleClient(_path, PALISOR_FAKE_ORACLE_BACKEND);
}

void FakeOracleHome::addInstance(const std::string& sid, const std::function<void(Json::Value&)>& change) const
{
    const std::string dataDir = _path + "/oradata/" + sid;
    fs::create_directories(dataDir);
    Json::Value state = palisor::testing::sampleInstanceState("OPEN", dataDir);
    state["version"] = _version;
    state["name"] = sid;
    if (change) {
        change(state);
    }
    palisor::testing::writeFile(palisor::testing::FakeInstanceState(_path, sid).path(),
                                Json::writeString(Json::StreamWriterBuilder(), state));
}

Json::Value FakeOracleHome::state(const std::string& sid) const
{
    return palisor::testing::FakeInstanceState(_path, sid).read();
}

oracle::OraTab FakeOracleHome::oratab(const std::string& sid) const
{
    oracle::OraTab entry;
    entry.set_sid(sid);
    entry.set_home(_path);
    return entry;
}

void writeOracleInventory(const std::vector<std::pair<std::string, std::string>>& sidsAndHomes,
                          const std::vector<std::string>& crsHomes)
{
    std::ofstream oratab("/etc/oratab");
    oratab << "# written by the test\n\n";
    std::string homes;
    int index = 0;
    for (const auto& [sid, home] : sidsAndHomes) {
        oratab << sid << ":" << home << ":N\n";
        const bool crs = std::find(crsHomes.begin(), crsHomes.end(), home) != crsHomes.end();
        const std::string number = std::to_string(++index);
        homes += "<HOME NAME=\"OraDB_home" + number + "\" LOC=\"" + home + "\" TYPE=\"O\" IDX=\"" + number + "\"" +
                 (crs ? " CRS=\"true\"" : "") + "/>\n";
    }
    fs::create_directories("/tmp/oraInventory/ContentsXML");
    palisor::testing::writeFile("/tmp/oraInventory/ContentsXML/inventory.xml",
                                "<?xml version=\"1.0\"?>\n<INVENTORY>\n<HOME_LIST>\n" + homes +
                                    "</HOME_LIST>\n</INVENTORY>\n");
    palisor::testing::writeFile("/etc/oraInst.loc", "inventory_loc=/tmp/oraInventory\ninst_group=oinstall\n");
}

RestoreHost::RestoreHost() : home("db19"), backedUp(scratch.path(), home.path())
{
    home.addInstance("ORCL", [&](Json::Value& state) { backedUp.needAllLogs(state); });
    fs::create_directories(home.path() + "/dbs");
    palisor::testing::writeFile(hostPasswordFile(), palisor::testing::fakePasswordFile(kHostPassword));
    writeOracleInventory({{"ORCL", home.path()}});
}

Json::Value RestoreHost::request() const
{
    return KSTUtils::JsonUtils::protobufToJson(backedUp.request);
}

ZELMKSTB::OracleServer RestoreHost::sysServer()
{
    return ZELMKSTB::OracleServer("sys", kHostPassword, "/tmp", "ACCOUNT_AUTH");
}

std::vector<int> runningProxies()
{
    std::vector<int> found;
    for (const palisor::testing::ProcessEntry& child : palisor::testing::childrenOf(::getpid())) {
        if (child.name == "ora-bridge") {
            found.push_back(child.pid);
        }
    }
    return found;
}

} // namespace oracle_service_test
