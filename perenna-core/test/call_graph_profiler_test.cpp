#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "profiling/call_graph_profiler.h"

namespace {

using orvik::profiling::CallGraphProfiler;

Json::Value parsed(const std::string& text)
{
    Json::Value json;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &json, &errors)) << errors << "\n" << text;
    return json;
}

// The tree data of the page: the JSON text between "var treeData = " and the script that follows.
Json::Value treeOfPage(const std::string& page)
{
    const std::string start = "var treeData = ";
    const size_t begin = page.find(start);
    const size_t end = page.find(";\nfunction", begin);
    EXPECT_NE(begin, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    return parsed(page.substr(begin + start.size(), end - begin - start.size()));
}

TEST(CallGraphProfiler, NestedRegionsCountTheirEntriesUnderEachParent)
{
    CallGraphProfiler profiler(true);
    profiler.start("a");
    profiler.start("b");
    profiler.stop("b");
    profiler.stop("a");
    profiler.start("a");
    profiler.start("a");
    profiler.stop("a");
    profiler.stop("a");

    const Json::Value json = parsed(orvik::fmt::to_string(profiler.dumpJson()));
    EXPECT_EQ(json.getMemberNames(), std::vector<std::string>{"a"});
    EXPECT_EQ(json["a"]["callCount"].asUInt(), 2u);
    EXPECT_EQ(json["a"]["b"]["callCount"].asUInt(), 1u);
    EXPECT_EQ(json["a"]["a"]["callCount"].asUInt(), 1u) << "a region nested in itself is a child";
    EXPECT_GE(json["a"]["time"].asDouble(), json["a"]["b"]["time"].asDouble() + json["a"]["a"]["time"].asDouble());
}

TEST(CallGraphProfiler, UnmatchedStopsAreRefusedAndChangeNothing)
{
    CallGraphProfiler profiler(true);
    palisor::testing::expectError<orvik::exception::Exception>([&] { profiler.stop("a"); },
                                                               "CallGraphProfiler error: No start time for a");
    profiler.start("a");
    profiler.start("b");
    palisor::testing::expectError<orvik::exception::Exception>([&] { profiler.stop("a"); },
                                                               "CallGraphProfiler error: No start time for a");
    profiler.stop("b");
    profiler.stop("a");
    EXPECT_EQ(profiler.dumpJson()["a"]["b"]["callCount"].asUInt(), 1u);
}

TEST(CallGraphProfiler, DisabledProfilerRecordsNothing)
{
    CallGraphProfiler profiler(false);
    profiler.start("a");
    profiler.stop("b");
    EXPECT_TRUE(profiler.dumpJson().isNull());
    const Json::Value tree = treeOfPage(profiler.dumpHtml());
    EXPECT_EQ(tree["name"].asString(), "root");
    EXPECT_TRUE(tree["children"].isArray());
    EXPECT_EQ(tree["children"].size(), 0u);
}

TEST(CallGraphProfiler, PageEmbedsTheTreeAndLoadsNothing)
{
    const palisor::testing::TempDir dir;
    CallGraphProfiler profiler(true);
    profiler.start("say \"hi\"\\");
    profiler.start("inner");
    profiler.stop("inner");
    profiler.stop("say \"hi\"\\");
    profiler.dumpHtml(orvik::Path(dir / "graph.html"));

    const std::string page = palisor::testing::readFile(dir / "graph.html");
    EXPECT_EQ(page, profiler.dumpHtml());
    EXPECT_EQ(page.find("src="), std::string::npos) << "no script from elsewhere";
    EXPECT_EQ(page.find("http"), std::string::npos);
    const Json::Value tree = treeOfPage(page);
    ASSERT_EQ(tree["children"].size(), 1u);
    const Json::Value& top = tree["children"][0];
    EXPECT_EQ(top["name"].asString(), "say \"hi\"\\");
    EXPECT_EQ(top["callCount"].asUInt(), 1u);
    EXPECT_EQ(top["children"][0]["name"].asString(), "inner");
    EXPECT_TRUE(top["children"][0]["children"].isArray());

    struct stat st {};
    ASSERT_EQ(::stat((dir / "graph.html").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

} // namespace
