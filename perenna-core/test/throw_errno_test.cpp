#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"

namespace ex = orvik::exception;

namespace {

std::string endsWithErrno(int value)
{
    return ", errno=[" + std::to_string(value) + "/" + std::strerror(value) + "]";
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST(ThrowErrno, EachErrnoValueThrowsItsClass)
{
    const struct {
        int value;
        std::string className;
    } rows[] = {
        {EPERM, "orvik::exception::NoPerm"},
        {EACCES, "orvik::exception::NoPerm"},
        {ENOENT, "orvik::exception::FileNotExist"},
        {EIO, "orvik::exception::IOError"},
        {ENXIO, "orvik::exception::NoSuchAddress"},
        {ECHILD, "orvik::exception::NotFound"},
        {EAGAIN, "orvik::exception::Locked"},
        {EBUSY, "orvik::exception::ResourceBusy"},
        {EEXIST, "orvik::exception::FileExist"},
        {ENOTDIR, "orvik::exception::NotDir"},
        {ENOSPC, "orvik::exception::NoSpace"},
        {EROFS, "orvik::exception::FsReadonly"},
        {EPIPE, "orvik::exception::Disconnect"},
        {ECONNRESET, "orvik::exception::Disconnect"},
        {ECONNREFUSED, "orvik::exception::Disconnect"},
        {EDQUOT, "orvik::exception::NoQuota"},
        {ETIMEDOUT, "orvik::exception::Exception"},
        {ENOMEM, "orvik::exception::Exception"},
        {EINVAL, "orvik::exception::Exception"},
        {0, "orvik::exception::Exception"},
        {-3, "orvik::exception::Exception"},
    };
    for (const auto& row : rows) {
        try {
            ex::throwErrnoError(row.value, "site %s", "text");
            ADD_FAILURE() << "no throw for " << row.value;
        } catch (const ex::Exception& e) {
            EXPECT_EQ(e.getExceptionName(), row.className) << row.value;
            EXPECT_EQ(e.getErrorCode(), row.value);
            EXPECT_EQ(e.getNetworkCode(), 0);
            EXPECT_EQ(e.getGrpcStatusCode(), grpc::StatusCode::INTERNAL);
            EXPECT_EQ(std::string(e.what()), "site text" + endsWithErrno(row.value));
        }
    }
}

TEST(ThrowErrno, NotFoundCatchesEnoentAndEchild)
{
    EXPECT_THROW(ex::throwErrnoError(ENOENT, "x"), ex::NotFound);
    EXPECT_THROW(ex::throwErrnoError(ECHILD, "x"), ex::NotFound);
}

TEST(ThrowErrno, OverloadWithoutValueReadsErrno)
{
    errno = 0;
    try {
        ex::throwErrnoError("x");
    } catch (const ex::Exception& e) {
        EXPECT_EQ(e.getExceptionName(), "orvik::exception::Exception");
        EXPECT_TRUE(endsWith(e.what(), endsWithErrno(0))) << e.what();
    }
    errno = EEXIST;
    EXPECT_THROW(ex::throwErrnoError("x"), ex::FileExist);
}

TEST(ThrowSite, MessagesFollowTheTwoConventions)
{
    const std::string pid = std::to_string(::getpid());
    int line = 0;
    try {
        line = __LINE__ + 1;
        ORVIK_THROW(ex::InvalidArgument, "param[%s] invalid type", "x");
    } catch (const ex::InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "[" + pid + "]" + __FILE__ + ":" + std::to_string(line) + " param[x] invalid type");
    }
    try {
        line = __LINE__ + 1;
        ORVIK_THROW_ERRNO_VALUE(EIO, "failed to write");
    } catch (const ex::IOError& e) {
        EXPECT_EQ(std::string(e.what()), std::string(__FILE__) + ":" + std::to_string(line) + "(" + pid +
                                             ") failed to write" + endsWithErrno(EIO));
    }
}

TEST(ThrowSite, SourcePathIsRelativeToTheSourceRoot)
{
    EXPECT_EQ(std::string(__FILE__), "perenna-core/test/throw_errno_test.cpp");
}
