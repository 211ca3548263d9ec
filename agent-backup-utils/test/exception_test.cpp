#include <agent-backup-utils/utils/exception.h>

#include "utils/stack-trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

using agentbackuputils::exception::Exception;
using agentbackuputils::exception::InternalError;
using agentbackuputils::exception::InvalidArgument;

namespace {

// Gives tests access to the protected setters.
class CodedError : public Exception {
public:
    CodedError(int code, const char* message) : Exception("%s", message)
    {
        _setErrorCode(code);
        _setNetworkCode(code + 1);
    }
};

} // namespace

TEST(ToolException, MessageIsFormattedWholeAtAnyLength)
{
    for (size_t length : {0u, 1u, 125u, 126u, 127u, 200u, 5000u}) {
        const std::string text(length, 'x');
        Exception e("[%s]", text.c_str());
        EXPECT_EQ(std::string(e.what()), "[" + text + "]") << length;
    }
    EXPECT_STREQ(Exception("100%% done").what(), "100% done");
    EXPECT_STREQ(InvalidArgument("Not defined action: [%s]", "x").what(), "Not defined action: [x]");
}

TEST(ToolException, NameIsTheDynamicTypeEvenThroughTheBase)
{
    try {
        throw InternalError("readlink failed");
    } catch (const Exception& e) {
        EXPECT_EQ(e.getExceptionName(), "agentbackuputils::exception::InternalError");
        EXPECT_STREQ(e.what(), "readlink failed");
    }
    EXPECT_EQ(Exception("x").getExceptionName(), "agentbackuputils::exception::Exception");
}

TEST(ToolException, NewExceptionRecordHasZeroCodeAndEmptyParams)
{
    const Json::Value json = InvalidArgument("failed to parse argument[%s]", "-z").toJson();
    EXPECT_EQ(json.getMemberNames(), (std::vector<std::string>{"error_code", "error_msg", "error_params", "name"}));
    EXPECT_EQ(json["error_code"].asInt(), 0);
    EXPECT_TRUE(json["error_params"].isObject());
    EXPECT_TRUE(json["error_params"].empty());
    EXPECT_EQ(json["error_msg"].asString(), "failed to parse argument[-z]");
    EXPECT_EQ(json["name"].asString(), "agentbackuputils::exception::InvalidArgument");
}

TEST(ToolException, ErrorParamsKeepTheLastValuePerKey)
{
    CodedError e(7, "boom");
    e.updateErrParam("path", "/a");
    e.updateErrParam("path", "/b");
    e.updateErrParam("count", 3);
    const Json::Value json = e.toJson();
    EXPECT_EQ(json["error_params"]["path"].asString(), "/b");
    EXPECT_EQ(json["error_params"]["count"].asInt(), 3);
    EXPECT_EQ(json["error_params"].size(), 2u);
    EXPECT_EQ(json["error_code"].asInt(), 7);
    EXPECT_EQ(e.getNetworkCode(), 8);
    EXPECT_FALSE(json.isMember("network_code"));
}

TEST(ToolException, DumpJsonCarriesTheStackLines)
{
    Exception e("boom %d", 1);
    e.updateWhat(std::string("changed"));
    const Json::Value json = e.dumpJson();
    EXPECT_EQ(json.getMemberNames(), (std::vector<std::string>{"bt", "error_code", "error_string", "exception_name"}));
    EXPECT_EQ(json["error_string"].asString(), "changed");
    EXPECT_EQ(json["error_code"].asInt(), 0);
    ASSERT_TRUE(json["bt"].isArray());
    ASSERT_EQ(json["bt"].size(), e.getBacktrace().size());
    ASSERT_FALSE(e.getBacktrace().empty());

    const std::string prefix = "#0 (" + std::to_string(::getpid()) + ") ";
    EXPECT_EQ(json["bt"][0].asString().rfind(prefix, 0), 0u) << json["bt"][0].asString();
    for (Json::ArrayIndex i = 0; i < json["bt"].size(); ++i) {
        EXPECT_EQ(json["bt"][i].asString(), e.getBacktrace()[i]);
        EXPECT_EQ(json["bt"][i].asString().rfind("#" + std::to_string(i) + " (", 0), 0u);
    }
}

TEST(ToolException, DumpWritesClassMessageAndStackToStandardError)
{
    InvalidArgument e("bad %s", "thing");
    testing::internal::CaptureStderr();
    e.dump();
    const std::string out = testing::internal::GetCapturedStderr();
    const std::string head = "===== Exception Dump Start =====\n"
                             "Exception class: agentbackuputils::exception::InvalidArgument\n"
                             "Exception what: bad thing\n";
    EXPECT_EQ(out.rfind(head, 0), 0u) << out;
    EXPECT_NE(out.find("\n#0 ("), std::string::npos);
    const std::string tail = "===== Exception Dump End =====\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST(ToolException, StackLineFormatting)
{
    using agentbackuputils::exception::demangle_trace;
    struct Case {
        const char* symbol;
        const char* expected;
    };
    const Case cases[] = {
        {"/usr/lib/libx.so(_ZN3foo3barEv+0x1a) [0x7f00]", "#3 (42) /usr/lib/libx.so(foo::bar()+0x1a) [0x7f00]"},
        {"./prog(not_mangled+0x5) [0x10]", "#3 (42) ./prog(not_mangled+0x5) [0x10]"},
        {"/usr/lib/libx.so(+0x1a) [0x7f00]", "#3 (42) /usr/lib/libx.so(+0x1a) [0x7f00]"},
        {"[0x7f0012345678]", "#3 (42) [0x7f0012345678]"},
        {"./prog(_ZN3foo3barEv) [0x10]", "#3 (42) ./prog(_ZN3foo3barEv) [0x10]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(demangle_trace(42, 3, c.symbol), c.expected) << c.symbol;
    }
}

TEST(ToolException, ErrnoSelectsTheClassAndBecomesTheCode)
{
    namespace ex = agentbackuputils::exception;
    const auto nameOf = [](int error) {
        try {
            ex::throwErrnoError(error, "%s failed", "fork");
        } catch (const ex::Exception& e) {
            EXPECT_EQ(e.getErrorCode(), error);
            EXPECT_EQ(std::string(e.what()).rfind("fork failed, errno=[" + std::to_string(error) + "/", 0), 0u)
                << e.what();
            return e.getExceptionName();
        }
        return std::string("nothing thrown");
    };
    EXPECT_EQ(nameOf(ENOENT), "agentbackuputils::exception::FileNotExist");
    EXPECT_EQ(nameOf(ECHILD), "agentbackuputils::exception::NotFound");
    EXPECT_EQ(nameOf(ENOSPC), "agentbackuputils::exception::NoSpace");
    EXPECT_EQ(nameOf(EINVAL), "agentbackuputils::exception::Exception");
    EXPECT_THROW(ex::throwErrnoError(ENOENT, "x"), ex::NotFound);
}

TEST(ToolException, OracleErrorsCarryTheirNumber)
{
    namespace ex = agentbackuputils::exception;
    const ex::RMANError rman(19511, "%s", "ORA-19511: non RMAN error");
    EXPECT_EQ(rman.getErrorCode(), 19511);
    EXPECT_STREQ(rman.what(), "ORA-19511: non RMAN error");
    EXPECT_EQ(ex::OracleError(1034, "ORACLE not available").getErrorCode(), 1034);
}
