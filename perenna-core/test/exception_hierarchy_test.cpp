#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"

namespace ex = orvik::exception;
namespace srv = orvik::exception::server;

TEST(ExceptionHierarchy, NamesAreFullyQualifiedAndFollowTheDynamicClass)
{
    EXPECT_EQ(ex::NotFound::_ExceptionName, "orvik::exception::NotFound");
    EXPECT_EQ(srv::NotFound::_ExceptionName, "orvik::exception::server::NotFound");
    EXPECT_EQ(ex::Exception::GetExceptionName(), "orvik::exception::Exception");
    const ex::FileNotExist fileNotExist("m");
    const ex::Exception& asBase = fileNotExist;
    EXPECT_EQ(asBase.getExceptionName(), "orvik::exception::FileNotExist");
}

TEST(ExceptionHierarchy, LocalNotFoundCatchesFileNotExistButNotServerNotFound)
{
    EXPECT_THROW(throw ex::FileNotExist("m"), ex::NotFound);
    bool caughtAsLocal = false;
    try {
        throw srv::NotFound("m");
    } catch (const ex::NotFound&) {
        caughtAsLocal = true;
    } catch (const ex::Exception&) {
    }
    EXPECT_FALSE(caughtAsLocal);
}

TEST(ExceptionHierarchy, StatusClassesFixStatusAndNetworkCode)
{
    const srv::GrpcNotFound notFound(7, 999, Json::Value(Json::objectValue), "m");
    EXPECT_EQ(notFound.getErrorCode(), 7);
    EXPECT_EQ(notFound.getGrpcStatusCode(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(notFound.getNetworkCode(), 404);
    EXPECT_STREQ(notFound.what(), "m");

    const srv::InvalidLinkKey linkKey("m");
    EXPECT_EQ(linkKey.getGrpcStatusCode(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(linkKey.getNetworkCode(), 400);
    EXPECT_EQ(linkKey.getExceptionName(), "orvik::exception::server::InvalidLinkKey");
}

TEST(ExceptionHierarchy, LocalAndServerBaseKeepDefaults)
{
    const ex::Timeout timeout("m");
    EXPECT_EQ(timeout.getErrorCode(), 0);
    EXPECT_EQ(timeout.getNetworkCode(), 0);
    EXPECT_EQ(timeout.getGrpcStatusCode(), grpc::StatusCode::INTERNAL);
    const srv::ServerException server("m");
    EXPECT_EQ(server.getGrpcStatusCode(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(server.getNetworkCode(), 0);
}

TEST(ExceptionHierarchy, ConvertingConstructorKeepsState)
{
    const ex::NotFound original(5, 6, Json::Value("p"), "msg");
    const ex::FileNotExist converted(original);
    EXPECT_STREQ(converted.what(), "msg");
    EXPECT_EQ(converted.getErrorCode(), 5);
    EXPECT_EQ(converted.getNetworkCode(), 6);
    EXPECT_EQ(converted.getErrorParams(), Json::Value("p"));
    EXPECT_EQ(converted.getBacktrace(), original.getBacktrace());
    EXPECT_EQ(converted.getExceptionName(), "orvik::exception::FileNotExist");
}
