#include <gtest/gtest.h>
#include <json/reader.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "orvik/exception/exception"
#include "orvik/path.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "profiling/profiler.h"

namespace {

using orvik::profiling::InstrumentationTimer;
using orvik::profiling::Instrumentor;

Json::Value parsed(const std::string& text)
{
    Json::Value json;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &json, &errors)) << errors << "\n" << text;
    return json;
}

TEST(TraceInstrumentation, SessionWithoutEventsIsAnEmptyTrace)
{
    const palisor::testing::TempDir dir;
    Instrumentor::Get().beginSession(dir / "trace.json");
    Instrumentor::Get().endSession();
    const std::string text = palisor::testing::readFile(dir / "trace.json");
    EXPECT_EQ(text, "{\"otherData\": {},\"traceEvents\":[]}");
    EXPECT_EQ(parsed(text)["traceEvents"].size(), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "trace.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(TraceInstrumentation, EventsAreCompleteEventsOfThisThread)
{
    const palisor::testing::TempDir dir;
    Instrumentor::Get().beginSession(dir / "trace.json");
    Instrumentor::Get().writeProfile("first", 1000, 1250);
    {
        const InstrumentationTimer timer("say \"hi\" \\ tab\t");
    }
    Instrumentor::Get().endSession();

    const std::string text = palisor::testing::readFile(dir / "trace.json");
    EXPECT_NE(text.find("[{\"cat\":\"function\",\"dur\":250,\"name\":\"first\",\"ph\":\"X\",\"pid\":" +
                        std::to_string(::getpid()) + ",\"tid\":" + std::to_string(::pthread_self()) +
                        ",\"ts\":1000},{"),
              std::string::npos)
        << text;
    const Json::Value events = parsed(text)["traceEvents"];
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["name"].asString(), "say 'hi' \\ tab\t");
    EXPECT_EQ(events[1]["ph"].asString(), "X");
    EXPECT_GE(events[1]["dur"].asInt64(), 0);
    EXPECT_GT(events[1]["ts"].asInt64(), 1600000000LL * 1000000);
}

TEST(TraceInstrumentation, WritesOutsideASessionAreRefused)
{
    palisor::testing::expectError<orvik::exception::FileNotExist>([] { Instrumentor::Get().endSession(); },
                                                                  "No proper output fd for Instrumentor");
    EXPECT_NO_THROW({ const InstrumentationTimer timer("lost"); }) << "a timer loses its event quietly";
}

TEST(TraceInstrumentation, ANewSessionLeavesTheOldFileWithoutFooter)
{
    const palisor::testing::TempDir dir;
    Instrumentor::Get().beginSession(dir / "one.json");
    Instrumentor::Get().writeProfile("a", 1, 2);
    Instrumentor::Get().beginSession(dir / "two.json");
    Instrumentor::Get().writeProfile("b", 3, 4);
    Instrumentor::Get().endSession();
    const std::string first = palisor::testing::readFile(dir / "one.json");
    EXPECT_TRUE(first.ends_with("\"ts\":1}")) << first;
    EXPECT_EQ(parsed(palisor::testing::readFile(dir / "two.json"))["traceEvents"][0]["name"].asString(), "b");
}

TEST(TraceInstrumentation, RelativePathIsBelowTheExecutable)
{
    const std::string relative = "trace-test-" + std::to_string(::getpid()) + "/nested/trace.json";
    Instrumentor::Get().beginSession(relative);
    Instrumentor::Get().endSession();
    const std::filesystem::path created = orvik::Path::exePath().dirname().str() + "/" + relative;
    EXPECT_TRUE(std::filesystem::exists(created));
    std::filesystem::remove_all(orvik::Path::exePath().dirname().str() + "/trace-test-" + std::to_string(::getpid()));
}

} // namespace
