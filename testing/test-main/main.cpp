// The main of every test program: the tests of a program run as root get a /tmp of their own, and none may leave gRPC
// initialised.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "palisor/testing/grpc_library.h"
#include "palisor/testing/private_tmp.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    const auto tmp = palisor::testing::privateTmpOfTestProgram();
    ::testing::UnitTest::GetInstance()->listeners().Append(palisor::testing::newGrpcLibraryCheck());
    return RUN_ALL_TESTS();
}
