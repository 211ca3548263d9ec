#include <gtest/gtest.h>

#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "util/transfer_util.h"

namespace {

using orvik::exception::Exception;

struct Thrown {
    std::string name;
    int networkCode = 0;
    std::string message;
};

Thrown thrownBy(int curlCode, int code, const std::string& body)
{
    RestClient::Connection::Info info;
    info.lastRequest.curlCode = curlCode;
    info.lastRequest.url = "http://h/x";
    info.lastRequest.totalTime = 1.5;
    RestClient::Response response;
    response.code = code;
    response.body = body;
    try {
        orvik::checkTransferResponse(info, response);
    } catch (const Exception& e) {
        return {e.getExceptionName(), e.getNetworkCode(), e.what()};
    }
    return {};
}

template <typename Class> std::string nameOf()
{
    return Class::_ExceptionName;
}

TEST(TransferErrorMappingTest, StatusAndBodyChooseTheClass)
{
    using namespace orvik::exception;
    struct Case {
        int status;
        std::string body;
        std::string expected; // empty: no error
    } cases[] = {
        {200, "", ""},
        {204, "anything", ""},
        {304, "", nameOf<NetworkError>()},
        {400, "", nameOf<InvalidRequest>()},
        {401, "", nameOf<Unauthorized>()},
        {403, "invalid date string public key is in blacklist", nameOf<TimeSkewError>()},
        {403, "the public key is in blacklist", nameOf<AccountSuspended>()},
        {403, "Invalid Date String", nameOf<NoPerm>()},
        {404, "{\"error_msg\":\"no name\"}", nameOf<NotFound>()},
        {408, "", nameOf<RequestTimeout>()},
        {413, "Upload exceeds quota", nameOf<NoQuota>()},
        {413, "too large", nameOf<NetworkError>()},
        {422, "", nameOf<InvalidRequest>()},
        {429, "", nameOf<ResourceBusy>()},
        {500, "not json", nameOf<ServerInternalError>()},
        {503, "[1,2]", nameOf<ServiceUnavailable>()},
        {507, "", nameOf<NoQuota>()},
        {418, "", nameOf<NetworkError>()},
    };
    for (const auto& c : cases) {
        const Thrown thrown = thrownBy(0, c.status, c.body);
        EXPECT_EQ(thrown.name, c.expected) << c.status << " " << c.body;
        if (!c.expected.empty()) {
            EXPECT_EQ(thrown.networkCode, c.status);
            EXPECT_TRUE(thrown.message.find("transfer failed url[http://h/x], total time [1.50], http status=[" +
                                            std::to_string(c.status) + "/" + c.body + "]") != std::string::npos)
                << thrown.message;
        }
    }
}

TEST(TransferErrorMappingTest, TransportFailuresAreClassifiedBeforeTheStatus)
{
    using namespace orvik::exception;
    struct Case {
        int code;
        std::string expected;
    } cases[] = {
        {6, nameOf<NoSuchAddress>()},   {7, nameOf<RequestTimeout>()},  {18, nameOf<RequestTimeout>()},
        {28, nameOf<RequestTimeout>()}, {35, nameOf<RequestTimeout>()}, {52, nameOf<RequestTimeout>()},
        {55, nameOf<RequestTimeout>()}, {56, nameOf<RequestTimeout>()}, {81, nameOf<RequestTimeout>()},
        {23, nameOf<DataCorrupt>()},    {1, nameOf<NetworkError>()},    {-1, nameOf<NetworkError>()},
    };
    for (const auto& c : cases) {
        const Thrown thrown = thrownBy(c.code == -1 ? 100 : c.code, c.code, "libcurl text");
        EXPECT_EQ(thrown.name, c.expected) << c.code;
        EXPECT_EQ(thrown.networkCode, c.code);
        EXPECT_TRUE(thrown.message.ends_with(", curl=[" + std::to_string(c.code) + "/libcurl text]")) << thrown.message;
    }
}

TEST(TransferErrorMappingTest, AJsonErrorRecordNamesTheClass)
{
    const Thrown pod = thrownBy(
        0, 500, R"({"name":")" + orvik::exception::server::PodShutdown::_ExceptionName + R"(","error_msg":"T"})");
    EXPECT_EQ(pod.name, orvik::exception::server::PodShutdown::_ExceptionName);
    EXPECT_EQ(pod.message, "T; transfer failed url[http://h/x], total time [1.50]");

    RestClient::Connection::Info info;
    RestClient::Response response;
    response.code = 409;
    response.body = R"({"name":"NoSuchClass","error_code":7,"error_params":{"retry_sleep_time":3}})";
    try {
        orvik::checkTransferResponse(info, response);
        ADD_FAILURE() << "nothing thrown";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getExceptionName(), Exception::_ExceptionName);
        EXPECT_EQ(e.getErrorCode(), 7);
        EXPECT_EQ(e.getNetworkCode(), 409);
        EXPECT_EQ(e.getErrorParams()["retry_sleep_time"].asInt(), 3);
    }
}

} // namespace
