#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "orvik/exception/exception"

namespace ex = orvik::exception;

namespace {

std::string pidText()
{
    return std::to_string(::getpid());
}

// A subclass that exposes the protected setters, as a typed class or the mapper would use them.
class StatusSettable : public ex::Exception {
public:
    using ex::Exception::_setGrpcStatusCode;
    using ex::Exception::Exception;
};

} // namespace

TEST(ExceptionBase, MessageOnlyHasDefaultsAndABacktraceOfThisProcess)
{
    const ex::Exception e(std::string("plain"));
    EXPECT_STREQ(e.what(), "plain");
    EXPECT_EQ(e.getErrorCode(), 0);
    EXPECT_EQ(e.getNetworkCode(), 0);
    EXPECT_EQ(e.getGrpcStatusCode(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(e.getErrorParams(), Json::Value(Json::objectValue));
    ASSERT_FALSE(e.getBacktrace().empty());
    EXPECT_EQ(e.getBacktrace().front().rfind("#0 (" + pidText() + ") ", 0), 0u) << e.getBacktrace().front();
}

TEST(ExceptionBase, FormattedConstructorsSetWhatTheyTake)
{
    Json::Value params;
    params["k"] = "v";
    const ex::Exception codeOnly(5, "code %d", 1);
    EXPECT_EQ(codeOnly.getErrorCode(), 5);
    EXPECT_STREQ(codeOnly.what(), "code 1");

    const ex::Exception codes(5, 404, "x");
    EXPECT_EQ(codes.getNetworkCode(), 404);
    EXPECT_EQ(codes.getGrpcStatusCode(), grpc::StatusCode::INTERNAL);

    const ex::Exception all(1, 2, params, "all");
    EXPECT_EQ(all.getErrorParams(), params);

    const ex::Exception codeParams(3, params, "cp");
    EXPECT_EQ(codeParams.getErrorCode(), 3);
    EXPECT_EQ(codeParams.getNetworkCode(), 0);
    EXPECT_EQ(codeParams.getErrorParams(), params);

    const ex::Exception paramsOnly(params, "p");
    EXPECT_EQ(paramsOnly.getErrorCode(), 0);
    EXPECT_EQ(paramsOnly.getErrorParams(), params);
}

TEST(ExceptionBase, FormatWithoutArgumentsIsTakenLiterally)
{
    EXPECT_STREQ(ex::Exception("100% done %s").what(), "100% done %s");
    EXPECT_STREQ(ex::Exception("%d%%", 7).what(), "7%");
}

TEST(ExceptionBase, StatusSetterDerivesTheNetworkCode)
{
    const struct {
        grpc::StatusCode status;
        int http;
    } rows[] = {
        {grpc::StatusCode::NOT_FOUND, 404},       {grpc::StatusCode::CANCELLED, 499},       {grpc::StatusCode::OK, 200},
        {grpc::StatusCode::UNAUTHENTICATED, 401}, {static_cast<grpc::StatusCode>(20), 500},
    };
    for (const auto& row : rows) {
        StatusSettable e("m");
        e._setGrpcStatusCode(row.status);
        EXPECT_EQ(e.getGrpcStatusCode(), row.status);
        EXPECT_EQ(e.getNetworkCode(), row.http) << static_cast<int>(row.status);
    }
}

TEST(ExceptionBase, UpdateErrParamTurnsNullParamsIntoAnObject)
{
    ex::Exception e(Json::Value(), "m");
    EXPECT_TRUE(e.getErrorParams().isNull());
    e.updateErrParam("key", 3);
    Json::Value expected(Json::objectValue);
    expected["key"] = 3;
    EXPECT_EQ(e.getErrorParams(), expected);
}

TEST(ExceptionBase, CopyKeepsEverything)
{
    const ex::NotFound original(4, 5, Json::Value("p"), "m");
    const ex::NotFound copy(original);
    EXPECT_STREQ(copy.what(), original.what());
    EXPECT_EQ(copy.getErrorCode(), 4);
    EXPECT_EQ(copy.getNetworkCode(), 5);
    EXPECT_EQ(copy.getErrorParams(), original.getErrorParams());
    EXPECT_EQ(copy.getBacktrace(), original.getBacktrace());
}

TEST(ExceptionBase, DemangleTraceRendersFrames)
{
    const std::string pid = "77";
    {
        char text[] = "/lib/libx.so(_Z1fv+0x10) [0x1234]";
        EXPECT_EQ(ex::demangle_trace(77, 3, text), "#3 (" + pid + ") /lib/libx.so(f()+0x10) [0x1234]");
        EXPECT_STREQ(text, "/lib/libx.so(_Z1fv+0x10) [0x1234]");
    }
    {
        char text[] = "/lib/libx.so(+0x10) [0x1234]";
        EXPECT_EQ(ex::demangle_trace(77, 0, text), "#0 (" + pid + ") /lib/libx.so(+0x10) [0x1234]");
    }
    {
        char text[] = "/bin/prog(not_mangled+0x1) [0x1]";
        EXPECT_EQ(ex::demangle_trace(77, 12, text), "#12 (" + pid + ") /bin/prog(not_mangled+0x1) [0x1]");
    }
    {
        char text[] = "[0x1234]";
        EXPECT_EQ(ex::demangle_trace(77, 1, text), "#1 (" + pid + ") [0x1234]");
    }
}

TEST(ExceptionBase, DumpWritesClassMessageAndFrames)
{
    const ex::IOError e("boom");
    testing::internal::CaptureStderr();
    e.dump();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("===== Exception Dump Start =====\nException class: orvik::exception::IOError\n"
                        "Exception what: boom\n#0 (",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("===== Exception Dump End =====\n"), std::string::npos);
    const auto lines = std::count(out.begin(), out.end(), '\n');
    EXPECT_EQ(static_cast<size_t>(lines), 4 + e.getBacktrace().size());
}
