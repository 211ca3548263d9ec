// "export_logs" through the real dispatcher while a writer commits to the log database; the archive is read back
// with unzip and its databases checked by the sqlite3 shell.
#include "service-handlers/export_logs_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "palisor/testing/command.h"
#include "palisor/testing/file_io.h"
#include "support/control_fixture.h"
#include "support/data_dir_paths.h"
#include "support/sqlite_shell.h"
#include "system-db/log_db.h"

namespace {

class ExportLogsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(data / "log" / "nested");
        ASSERT_EQ(SystemDB::initialize(data / "system-db.sqlite"), 0);
        ASSERT_EQ(LogDB::initialize(data / "log-db.sqlite"), 0);
        Paths::instance().setImpl(new palisor::testing::DataDirPaths(data.string()));
        ServiceCommandDispatcher::getInstance().registerHandler("export_logs",
                                                                std::make_unique<ServiceExportLogsHandler>());
        palisor::testing::writeFile(data / "service-status", "running");
        palisor::testing::writeFile(data / "log" / "service.log", "log line");
        palisor::testing::writeFile(data / "log" / "nested" / "inner.log", "inner");
        std::filesystem::create_symlink("/etc/shadow", data / "log" / "shadow");
    }
    void TearDown() override
    {
        Paths::instance().setImpl(nullptr);
        LogDB::deinitialize();
        SystemDB::deinitialize();
    }

    static int exportTo(const std::string& zipPath, Json::Value& response)
    {
        Json::Value request;
        request["action"] = "export_logs";
        if (!zipPath.empty()) {
            request["zip_path"] = zipPath;
        }
        response = Json::Value();
        return ServiceCommandDispatcher::getInstance().handleRequest(request, response);
    }

    palisor::testing::TempDir dir;
    const std::filesystem::path data = std::filesystem::path(dir / "data");
};

TEST_F(ExportLogsTest, ConsistentDatabaseCopiesAndOnlyTheLogDirectorysOwnFiles)
{
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        for (int i = 0; !stop.load(); ++i) {
            ClientLog entry;
            entry.time = i;
            entry.body["n"] = i;
            LogDB::insertLog(entry);
        }
    });
    Json::Value response;
    const int result = exportTo(dir / "out.zip", response);
    stop = true;
    writer.join();
    ASSERT_EQ(result, 0) << response.toStyledString();
    EXPECT_EQ(response["zip_path"], dir / "out.zip");

    struct stat info {};
    ASSERT_EQ(::stat((dir / "out.zip").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const palisor::testing::CommandOutput listing =
        palisor::testing::runCommand({"/usr/bin/zipinfo", "-1", dir / "out.zip"});
    EXPECT_EQ(listing.out, "system-db.sqlite\nlog-db.sqlite\nservice-status\nservice.log\n");

    const std::string unpacked = dir / "unpacked";
    ASSERT_EQ(palisor::testing::runCommand({"/usr/bin/unzip", "-q", dir / "out.zip", "-d", unpacked}).status, 0);
    for (const char* database : {"system-db.sqlite", "log-db.sqlite"}) {
        EXPECT_EQ(palisor::testing::sqliteShell(unpacked + "/" + database, "PRAGMA integrity_check;"), "ok");
    }
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
        EXPECT_EQ(entry.path().filename().string().rfind(".export-", 0), std::string::npos) << "scratch left behind";
    }
}

TEST_F(ExportLogsTest, DefaultPathInTheDataDirectoryAndARefusedOutput)
{
    Json::Value response;
    ASSERT_EQ(exportTo("", response), 0);
    const std::string path = response["zip_path"].asString();
    EXPECT_EQ(path.rfind((data / "krn_debuglog_").string(), 0), 0u) << path;
    EXPECT_TRUE(std::filesystem::is_regular_file(path));

    std::filesystem::create_directory(dir / "a-directory");
    EXPECT_EQ(exportTo(dir / "a-directory", response), -1);
    EXPECT_EQ(response["error"]["code"], 4);
    EXPECT_EQ(exportTo(dir / "missing/out.zip", response), -1);
    EXPECT_EQ(response["error"]["code"], 4);
}

} // namespace
