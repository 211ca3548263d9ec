// The API error classes: names in the JSON error record, catch hierarchy and constructor forms.
#include <gtest/gtest.h>

#include <functional>

#include "perenna-client/protocol/errors.h"

namespace {

// Goes through the JSON record instead of the C++ type, so it checks the text that a reader of the
// record gets. Each class listed must accept a single string.
template <typename Error> std::string nameOf()
{
    return Error("").toJson()["name"].asString();
}

// The spellings are compared literally, NoCustomeVolumeMatch and MethodNotAllow included, so a
// change to a recorded name fails here even if the code still compiles.
TEST(ApiErrorsTest, RecordNamesAreTheFullClassNames)
{
    const std::pair<std::string, std::string> cases[] = {
        {nameOf<Vyre::Http::Exception>(), "Vyre::Http::Exception"},
        {nameOf<Vyre::Http::MethodNotAllow>(), "Vyre::Http::MethodNotAllow"},
        {nameOf<Vyre::Http::NotImplement>(), "Vyre::Http::NotImplement"},
        {nameOf<Vyre::Http::OperationTimedout>(), "Vyre::Http::OperationTimedout"},
        {nameOf<Vyre::Http::VerifyPeerCertificate>(), "Vyre::Http::VerifyPeerCertificate"},
        {nameOf<Vyre::Agent::NoCustomeVolumeMatch>(), "Vyre::Agent::NoCustomeVolumeMatch"},
        {nameOf<Vyre::Agent::InternalError>(), "Vyre::Agent::InternalError"},
        {nameOf<Vyre::Authentication::PlanInvalidRead>(), "Vyre::Authentication::PlanInvalidRead"},
        {nameOf<Vyre::Recovery::InternalError>(), "Vyre::Recovery::InternalError"},
        {nameOf<Vyre::Recovery::VersionWriteLock>(), "Vyre::Recovery::VersionWriteLock"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(name, expected);
    }
}

TEST(ApiErrorsTest, CatchHierarchy)
{
    // The first matching handler is taken, so the order runs from the derived class to its bases;
    // with `orvik::exception::Exception` first, the others would never be reached. An exception
    // outside this hierarchy leaves the lambda and fails the test.
    const auto caughtAs = [](const std::function<void()>& raise) {
        std::vector<std::string> handlers;
        try {
            raise();
        } catch (const Vyre::Authentication::PlanInvalid&) {
            handlers.push_back("PlanInvalid");
        } catch (const Vyre::Authentication::Exception&) {
            handlers.push_back("Authentication");
        } catch (const Vyre::Http::Exception&) {
            handlers.push_back("Http");
        } catch (const orvik::exception::Exception&) {
            handlers.push_back("orvik");
        }
        return handlers;
    };
    EXPECT_EQ(caughtAs([] { throw Vyre::Authentication::PlanInvalidRead("r"); }),
              std::vector<std::string>{"PlanInvalid"});
    EXPECT_EQ(caughtAs([] { throw Vyre::Authentication::TimeSkew("t"); }), std::vector<std::string>{"Authentication"});
    EXPECT_EQ(caughtAs([] { throw Vyre::Http::GatewayTimeout("g"); }), std::vector<std::string>{"Http"});
    // Agent and Recovery errors reach only the last handler, so code that catches
    // `Vyre::Http::Exception` does not see them.
    EXPECT_EQ(caughtAs([] { throw Vyre::Agent::DeviceRemoved("d"); }), std::vector<std::string>{"orvik"});
    EXPECT_EQ(caughtAs([] { throw Vyre::Recovery::RestoreCancel("c"); }), std::vector<std::string>{"orvik"});

    try {
        throw Vyre::Authentication::PlanInvalidView("v");
    } catch (const orvik::exception::Exception& e) {
        EXPECT_EQ(e.getExceptionName(), "Vyre::Authentication::PlanInvalidView");
    }
}

TEST(ApiErrorsTest, ConstructorForms)
{
    Json::Value params;
    params["path"] = "/agent-backup/v1/device";

    const Vyre::Http::NotFound notFound(404, params, "not found");
    EXPECT_EQ(notFound.getErrorCode(), 404);
    EXPECT_EQ(notFound.getErrorParams()["path"], "/agent-backup/v1/device");
    EXPECT_STREQ(notFound.what(), "not found");
    // The gRPC status is INTERNAL even for a 404; it does not follow the HTTP code passed in.
    EXPECT_EQ(notFound.getGrpcStatusCode(), grpc::StatusCode::INTERNAL);

    const Vyre::Http::ConnectionError connection(params, "Connection error");
    // The form without a code leaves it at 0.
    EXPECT_EQ(connection.getErrorCode(), 0);
    EXPECT_EQ(connection.getErrorParams(), params);

    // With further arguments the text is a printf-style format, so 1.2 replaces the placeholder.
    const Vyre::Agent::ServerVersionTooLow tooLow(params, "server version %s is too low", "1.2");
    EXPECT_STREQ(tooLow.what(), "server version 1.2 is too low");

    // A lone string is taken as it is. Read as a format, the percent sign and what follows it
    // would be a conversion with no argument.
    const Vyre::Agent::ClientVersionTooLow message("plain 100% text");
    EXPECT_STREQ(message.what(), "plain 100% text");
    // Without parameters the exception still carries an empty object, so members can be looked up
    // without a null check.
    EXPECT_TRUE(message.getErrorParams().isObject());
    EXPECT_EQ(message.getErrorParams().size(), 0u);
}

} // namespace
