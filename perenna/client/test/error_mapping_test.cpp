// HTTP statuses and server error codes of an answer, as one table of exception class, error code and message.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <optional>

#include "orvik/exception/exception"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/error_mapping.h"
#include "perenna-client/protocol/errors.h"
#include "perenna-client/protocol/request_service.h"

namespace {

// A text that does not parse is recorded as a failure together with the text, but the test goes on
// with whatever value the reader left.
Json::Value parse(const std::string& text)
{
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

// Holds copies of what the exception carried, so the checks can run after the catch block has
// ended and the exception is gone.
struct Thrown {
    std::string name;
    int code = 0;
    std::string message;
    Json::Value params;
};

// Returns nullopt when the status throws nothing. Only exceptions derived from
// `orvik::exception::Exception` become a value; another type passes through and fails the calling
// test as an uncaught exception.
std::optional<Thrown> mapped(int64_t status, const Vyre::Http::Request& request, const std::string& answer)
{
    try {
        Vyre::throwOnHttpStatus(status, request, parse(answer));
    } catch (const orvik::exception::Exception& e) {
        return Thrown{e.getExceptionName(), e.getErrorCode(), e.what(), e.getErrorParams()};
    }
    return std::nullopt;
}

// A server code counts only together with certain statuses: 28674 gives TokenNotFound under 404
// but is ignored under 401, and 12290 gives ServerUnderMaintenance under 500 but plain BadGateway
// under 502. An unknown code such as 99999, or a known one from another service, falls back to the
// class of the status. When an answer holds both a backup service code and a known message text,
// the code wins.
TEST(ErrorMappingTest, StatusAndAnswerToClassCodeAndMessage)
{
    struct Row {
        int64_t status;
        const char* answer;
        std::string name; // empty: nothing thrown
        // For a `Vyre::Http` class this is the HTTP status, unless an entry in the answer's
        // details brings its own code, as 1004 does under status 400. Rows that expect a class of
        // another namespace have 0.
        int code;
        const char* message;
    };
    const std::string http = "Vyre::Http::";
    const std::string agent = "Vyre::Agent::";
    const char* ksr = R"("service": "ksr-bkp-srv")";
    // The code is pasted in without quotes of its own, so the variant 12290 yields a JSON number
    // and the variant that includes quotes yields a JSON string. Both forms have to map to the
    // same class.
    const auto backup = [&](const std::string& code) {
        return std::string("{") + ksr + R"(, "error_code": )" + code + R"(, "error_desc": "server says"})";
    };
    const auto details = [](int code) {
        return R"({"error": {"details": [{"errorCode": )" + std::to_string(code) + R"(, "message": "detail says"}]}})";
    };
    // The second member of each pair chooses the body. If empty, the row's own answer is used; a
    // leading d selects `details` with the number behind it, so d1004 gives errorCode 1004;
    // anything else goes to `backup` as its code. The last two rows pass an array and a null,
    // which must be treated like an answer without any error fields.
    const std::vector<std::pair<Row, std::string>> rows = {
        {{400, "{}", http + "BadRequest", 400, "Bad request"}, ""},
        {{401, "{}", http + "Unauthorized", 401, "Unauthorized"}, ""},
        {{403, "{}", http + "Forbidden", 403, "Forbidden"}, ""},
        {{404, "{}", http + "NotFound", 404, "Not found"}, ""},
        {{405, "{}", http + "MethodNotAllow", 405, "Method not allow"}, ""},
        {{407, "{}", http + "ProxyAuthRequired", 407, "Proxy Authentication Required"}, ""},
        {{408, "{}", http + "RequestTimeout", 408, "Request timeout"}, ""},
        {{409, "{}", http + "Conflict", 409, "Conflict"}, ""},
        {{426, "{}", http + "UpgradeRequired", 426, "Upgrade Required"}, ""},
        {{500, "{}", http + "InternalServerError", 500, "Internal server error"}, ""},
        {{501, "{}", http + "NotImplement", 501, "Not implement"}, ""},
        {{502, "{}", http + "BadGateway", 502, "Bad gateway"}, ""},
        {{503, "{}", http + "ServiceUnavailable", 503, "Service unavailable"}, ""},
        {{504, "{}", http + "GatewayTimeout", 504, "Gateway timeout"}, ""},
        {{200, "{}", "", 0, ""}, ""},
        {{302, "{}", "", 0, ""}, ""},
        {{429, "{}", http + "ResponseError", 429, "HTTP 429"}, ""},
        {{521, "{}", http + "ResponseError", 521, "HTTP 521"}, ""},
        {{500, "", agent + "RunningTaskNotFound", 0, "server says"}, "8193"},
        {{500, "", agent + "ServerUnderMaintenance", 0, "server says"}, "12290"},
        {{500, "", agent + "ServerUnderMaintenance", 0, "server says"}, "\"12290\""},
        {{500, "", agent + "ServerDiskFull", 0, "server says"}, "\"12291\""},
        {{404, "", "Vyre::Recovery::VersionWriteLock", 0, "server says"}, "16386"},
        {{400, "", agent + "ServerVersionTooLow", 0, "server says"}, "16387"},
        {{403, "", agent + "DeviceRemoved", 0, "server says"}, "28673"},
        {{404, "", agent + "TokenNotFound", 0, "server says"}, "28674"},
        {{400, "", agent + "InvalidPlanTask", 0, "server says"}, "32773"},
        {{401, "", http + "Unauthorized", 401, "Unauthorized"}, "28674"},
        {{502, "", http + "BadGateway", 502, "Bad gateway"}, "12290"},
        {{500, "", http + "InternalServerError", 500, "Internal server error"}, "99999"},
        {{500, R"({"service": "other", "error_code": 12290})", http + "InternalServerError", 500,
          "Internal server error"},
         ""},
        {{400, "", http + "BadRequest", 1004, "detail says"}, "d1004"},
        {{404, "", http + "NotFound", 1005, "detail says"}, "d1005"},
        {{400, "", agent + "ServerVersionTooLow", 0, "detail says"}, "d1006"},
        {{400, "", agent + "ClientVersionTooLow", 0, "detail says"}, "d1007"},
        {{500, "", agent + "NotLeaderController", 0, "detail says"}, "d1008"},
        {{403, "", http + "Unauthorized", 1009, "detail says"}, "d1009"},
        {{400, "", http + "BadRequest", 400, "Bad request"}, "d1010"},
        {{404, R"({"error": {"message": "failed to find all desired workloads"}})", http + "NotFound", 404,
          "failed to find all desired workloads"},
         ""},
        {{403, R"({"message": "request at an invalid date string, rejected"})", "Vyre::Authentication::TimeSkew", 0,
          "request at an invalid date string, rejected"},
         ""},
        {{403, R"({"message": "public key is in blacklist"})", "orvik::exception::AccountSuspended", 0,
          "public key is in blacklist"},
         ""},
        {{400, R"({"message": "invalid date string"})", http + "BadRequest", 400, "Bad request"}, ""},
        {{403, R"({"service": "ksr-bkp-srv", "error_code": "28673", "error_desc": "gone",
                   "message": "public key is in blacklist"})",
          agent + "DeviceRemoved", 0, "gone"},
         ""},
        {{404, "[]", http + "NotFound", 404, "Not found"}, ""},
        {{400, "null", http + "BadRequest", 400, "Bad request"}, ""},
    };
    Vyre::Http::Request request;
    request.baseUrl = "svc.example";
    // Must be set, because the rows with a `Vyre::Http` class look for this path in the parameters
    // of the exception.
    request.path = "/agent-backup/v1/backup/start";
    for (const auto& [row, variant] : rows) {
        std::string answer = row.answer;
        if (!variant.empty()) {
            answer = variant[0] == 'd' ? details(std::stoi(variant.substr(1))) : backup(variant);
        }
        const std::optional<Thrown> thrown = mapped(row.status, request, answer);
        // Rows that expect no exception end here, since the assertion below demands one.
        if (row.name.empty()) {
            // The streamed name is read only when the expectation fails, which is exactly when
            // `thrown` holds a value.
            EXPECT_FALSE(thrown) << row.status << " " << answer << " threw " << thrown->name;
            continue;
        }
        ASSERT_TRUE(thrown) << row.status << " " << answer;
        EXPECT_EQ(thrown->name, row.name) << row.status << " " << answer;
        EXPECT_EQ(thrown->code, row.code) << row.status << " " << answer;
        EXPECT_EQ(thrown->message, row.message) << row.status << " " << answer;
        // `rfind` from position 0 is a prefix test. The path is checked only for classes in
        // `Vyre::Http`.
        if (row.name.rfind(http, 0) == 0) {
            EXPECT_EQ(thrown->params["path"], request.path) << row.status << " " << answer;
        }
    }
}

// What a caller makes of each status: an answer it reads, a failure it tries again as after a 503, or a refusal as
// after a 400. Whoever stands in front of the server may answer one the table does not name.
TEST(ErrorMappingTest, EveryStatusIsAnAnswerARetryableFailureOrARefusal)
{
    const std::string answer = "an answer";
    const std::string retryable = "retryable";
    const std::string refused = "refused";
    const std::string neither = "neither retryable nor refused";
    // The rows include both edges of the error range: 399 and 600 throw nothing, while 400 and 599
    // do. 407 is the one row that is thrown yet belongs to neither group, so a caller has to deal
    // with it separately.
    const struct {
        int64_t status;
        const std::string& outcome;
    } rows[] = {
        {200, answer},    {204, answer},    {302, answer},    {399, answer},    {400, refused},
        {407, neither},   {408, retryable}, {410, refused},   {418, refused},   {429, retryable},
        {451, refused},   {499, refused},   {502, retryable}, {505, retryable}, {520, retryable},
        {521, retryable}, {524, retryable}, {599, retryable}, {600, answer},
    };
    const Vyre::Http::Request request;
    for (const auto& row : rows) {
        // Stays unchanged when nothing is thrown, which is how an answer is recognised.
        std::string outcome = answer;
        try {
            // The empty object carries no server code or message, so the status alone decides the
            // class.
            Vyre::throwOnHttpStatus(row.status, request, parse("{}"));
        } catch (const Vyre::Http::Exception& e) {
            const bool isRetryable = Vyre::isRetryableError(e);
            const bool isRefused = Vyre::isRequestRejectedError(e);
            // Checked apart from the outcome, because the conditional below asks about retrying
            // first and would hide a failure that both predicates claim.
            EXPECT_FALSE(isRetryable && isRefused) << row.status;
            outcome = isRetryable ? retryable : isRefused ? refused : neither;
        }
        EXPECT_EQ(outcome, row.outcome) << row.status;
    }
}

TEST(ErrorMappingTest, VersionParametersJoinTheRequestFor426AndVersionErrors)
{
    Vyre::Http::Request request;
    request.path = "/agent-backup/v1/backup/start";
    const std::optional<Thrown> upgrade =
        mapped(426, request, R"({"error_data": {"server_version": "3.2", "model_type": "X1", "other": 1}})");
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->params["server_version"], "3.2");
    EXPECT_EQ(upgrade->params["model_type"], "X1");
    EXPECT_EQ(upgrade->params["path"], request.path);
    // Just the two known version fields are taken over from error_data; other members of it are
    // dropped.
    EXPECT_FALSE(upgrade->params.isMember("other"));

    // The server version appears twice here, as 1.0 in the detail and as 2.0 in error_data, and
    // the latter wins. The model type is given only in the detail, so A is kept from there.
    const std::optional<Thrown> tooLow = mapped(400, request,
                                                R"({"error": {"details": [{"errorCode": 1006, "message": "old",
              "errorString": {"params": {"server_version": "1.0", "model_type": "A"}}}]},
            "error_data": {"server_version": "2.0"}})");
    ASSERT_TRUE(tooLow);
    EXPECT_EQ(tooLow->name, "Vyre::Agent::ServerVersionTooLow");
    // The whole object is compared, so the request's path must be absent for this class, although
    // it is present in the 426 case above.
    Json::Value expected;
    expected["server_version"] = "2.0";
    expected["model_type"] = "A";
    EXPECT_EQ(tooLow->params, expected);

    // Without version fields the result is an empty object and not null; JsonCpp treats the two as
    // unequal.
    EXPECT_EQ(Vyre::extractErrorParams(parse("{}")), Json::Value(Json::objectValue));
}

} // namespace
