/*
 * Checks the write and read tracers by the text they leave in two captured logs. `Write` joins
 * adjoining writes of the same data and charge type into runs and logs them in batches, while
 * `Read` pairs a request with the answer that follows it. Both hold back unfinished entries, so a
 * test has to flush the tracer or let its scope end before it looks for them. The fixture strips
 * the parts of a line that vary between runs, which lets the tests compare whole lines.
 */
#include "zelmdedup-agent/util/custom_logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-agent/util/agent_logger.h"

namespace {

using DedupAgent::CustomLog::Read;
using DedupAgent::CustomLog::Write;
using orvik::ChargeInfo;

class TraceLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cbtLog.ready());
        ASSERT_TRUE(engineLog.ready());
    }

    // The text after the caller prefix of each line of the changed-block log.
    std::vector<std::string> cbtLines() const { return bodies(cbtLog.lines()); }
    std::vector<std::string> engineLines() const { return bodies(engineLog.lines()); }

    // Reduces a line to its level and message: one ending in `[INFO][custom_logger.cpp:12](34,56)f
    // Write CBT: [...]` becomes `INFO Write CBT: [...]`. A line of another form fails the test but
    // still yields an entry, so the count of lines stays true.
    static std::vector<std::string> bodies(const std::vector<std::string>& lines)
    {
        static const std::regex prefix(R"(.*\[(INFO|ERROR)\]\[custom_logger\.cpp:\d+\]\(\d+,\d+\)\S* (.*))");
        std::vector<std::string> out;
        for (const auto& line : lines) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(line, match, prefix)) << line;
            // The latency depends on the machine.
            out.push_back(std::regex_replace(match[1].str() + " " + match[2].str(), std::regex(R"(elapse \[\d+\])"),
                                             "elapse [n]"));
        }
        return out;
    }

    palisor::testing::CapturedLog<Logger> cbtLog{DedupAgent::CbtLoggerName};
    palisor::testing::CapturedLog<Logger> engineLog;
};

TEST_F(TraceLog, ConsecutiveWritesOfOneKindFormOneRunWrittenAtFlush)
{
    Write trace;
    // The writes start at 0, 4096 and 8192, each where the one before ended, so they make a single
    // run of 12288 bytes.
    for (uint64_t off = 0; off < 12288; off += 4096) {
        trace.log(off, 4096, DedupEngine::Data, ChargeInfo::ByDedupSize);
    }
    EXPECT_TRUE(cbtLines().empty());
    trace.flush();
    EXPECT_EQ(cbtLines(), (std::vector<std::string>{"INFO Write CBT: [(0,12288,DATA,ByDedupSize),]"}));
    // The first flush emptied the tracer, so a second one must not add a line.
    trace.flush();
    EXPECT_EQ(cbtLines().size(), 1u);
}

TEST_F(TraceLog, AnotherKindOrAGapStartsANewRun)
{
    {
        // No flush is called here; the end of the scope writes the runs.
        Write trace;
        trace.log(0, 8192, DedupEngine::Data, ChargeInfo::None);
        trace.log(8192, 4096, DedupEngine::Zero, ChargeInfo::None);
        // Adjoins the previous write and has its data type, so the charge type alone splits the
        // run. The next write leaves a gap, from 16384 to 20480, and changes the data type as
        // well.
        trace.log(12288, 4096, DedupEngine::Zero, ChargeInfo::ByTransferSize);
        trace.log(20480, 10, DedupEngine::Hole, ChargeInfo::ByTransferSize);
        // Of another kind and empty: recorded nowhere, and the next write starts afresh.
        trace.log(20490, 0, DedupEngine::Data, ChargeInfo::ByTransferSize);
        // Going back to a lower offset is accepted. The values 7 and 9 are logged as `unknown` and
        // `Unknown` rather than refused.
        trace.log(100, 1, static_cast<DedupEngine::DataType>(7), static_cast<ChargeInfo::Type>(9));
    }
    EXPECT_EQ(cbtLines(),
              (std::vector<std::string>{"INFO Write CBT: [(0,8192,DATA,None),(8192,4096,ZERO,None),(12288,4096,ZERO,"
                                        "ByTransferSize),(20480,10,HOLE,ByTransferSize),(100,1,unknown,Unknown),]"}));
}

TEST_F(TraceLog, TheSixtiethFinishedRunWritesALine)
{
    Write trace;
    // One-byte writes at every second offset never adjoin. A run is finished only when the next
    // one starts, so it takes the 61st write, at 120, to finish the 60th run, at 118. That last
    // write stays held until the flush.
    for (uint64_t i = 0; i < 61; ++i) {
        trace.log(i * 2, 1, DedupEngine::Data, ChargeInfo::None);
    }
    std::string expected = "INFO Write CBT: [";
    for (uint64_t i = 0; i < 60; ++i) {
        expected += "(" + std::to_string(i * 2) + ",1,DATA,None),";
    }
    EXPECT_EQ(cbtLines(), (std::vector<std::string>{expected + "]"}));
    trace.flush();
    EXPECT_EQ(cbtLines().back(), "INFO Write CBT: [(120,1,DATA,None),]");
}

TEST_F(TraceLog, AWriteInsideTheCurrentRunIsRefused)
{
    Write trace;
    trace.log(4096, 4096, DedupEngine::Data, ChargeInfo::None);
    // The run covers 4096 to 8191, so 8191 is its last byte. Both types are tried because a change
    // of kind must not let an overlapping write through.
    for (const auto type : {DedupEngine::Data, DedupEngine::Zero}) {
        palisor::testing::expectError<orvik::exception::Exception>(
            [&] { trace.log(8191, 1, type, ChargeInfo::None); },
            "Invalid offset [4096], len[4096], current offset [8191].");
    }
    // The first offset past the run is accepted and extends it to 4097 bytes, which shows that the
    // refusals left the run intact.
    trace.log(8192, 1, DedupEngine::Data, ChargeInfo::None);
    trace.flush();
    EXPECT_EQ(cbtLines(), (std::vector<std::string>{"INFO Write CBT: [(4096,4097,DATA,None),]"}));
}

TEST_F(TraceLog, ReadRequestsAreClosedByTheirAnswer)
{
    {
        Read trace;
        trace.logResponse("unasked");
        EXPECT_TRUE(cbtLines().empty());
        trace.logRequest(4096, 512);
        trace.logResponse("ok");
        trace.logRequest(0, 10);
        // Arrives while the request at 0 is still open, so that one is closed with an empty
        // response and `late` goes to this one.
        trace.logRequest(10, 20);
        trace.logResponse("late");
        trace.logRequest(30, 5);
    }
    EXPECT_EQ(cbtLines(), (std::vector<std::string>{
                              "INFO Read request: [4096, 512], response[ok], elapse [n] milliseconds",
                              "INFO Read request: [0, 10], response[], elapse [n] milliseconds",
                              "INFO Read request: [10, 20], response[late], elapse [n] milliseconds",
                              "INFO Read request: [30, 5], response[], elapse [n] milliseconds",
                          }));
    // Only the request displaced by another is reported as an error; the one at 30, closed by the
    // end of the scope, is not.
    EXPECT_EQ(engineLines(),
              (std::vector<std::string>{"ERROR No response for previous READ request: offset[0], len[10]"}));
}

} // namespace
