/*
 * Turns engine exceptions into JSON records, throws them again from those records and checks that
 * class, name, code, parameters and message come back. One helper starts from a real exception
 * object and asks for the identical class; the other starts from a hand-written record and asks
 * for a class the result can be caught as. The last test feeds names that do not belong to the
 * engine's namespace.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "zelmdedup-engine/util/engine_exception.h"

namespace ex = orvik::exception;
namespace dedup = orvik::exception::DedupEngine;

namespace {

Json::Value sampleParams()
{
    Json::Value params(Json::objectValue);
    params["bucket"] = 7;
    params["path"] = "/pv/repo/pool/7";
    return params;
}

// The record is rethrown as `expectedName`, catchable as CatchAs, with the record's code and message.
template <typename CatchAs> void expectRebuilt(const Json::Value& record, const std::string& expectedName)
{
    try {
        dedup::throwDedupFromJson(record);
    } catch (const ex::Exception& e) {
        // The cast is on a pointer, so an unrelated class gives null and a reported failure; a
        // cast on a reference would throw std::bad_cast instead.
        EXPECT_NE(dynamic_cast<const CatchAs*>(&e), nullptr) << e.getExceptionName();
        EXPECT_EQ(e.getExceptionName(), expectedName);
        EXPECT_EQ(e.getErrorCode(), record.get("error_code", 0).asInt());
        EXPECT_STREQ(e.what(), record.get("error_msg", "").asCString());
        return;
    }
    ADD_FAILURE() << "nothing thrown";
}

template <typename T> void expectRoundTrip()
{
    SCOPED_TRACE(T::_ExceptionName);
    // The message carries percent signs so that formatting it a second time while rebuilding would
    // make what() differ from the original.
    const T original(28, sampleParams(), "[1]lib/x.cpp:7 write failed at 100%% [%s]");
    const Json::Value record = original.toJson();
    EXPECT_EQ(record["name"].asString(), T::_ExceptionName);
    try {
        dedup::throwDedupFromJson(record);
        ADD_FAILURE() << "nothing thrown";
    } catch (const ex::Exception& e) {
        EXPECT_EQ(typeid(e), typeid(T));
        EXPECT_STREQ(e.what(), original.what());
        EXPECT_EQ(e.getErrorCode(), 28);
        EXPECT_EQ(e.getErrorParams(), sampleParams());
        EXPECT_EQ(e.getNetworkCode(), 0);
    }
}

} // namespace

TEST(EngineExceptionTest, EveryEngineClassSurvivesItsJsonRecord)
{
// The list macro expands its argument once per engine exception, so a class added to that list is
// tested here without further work. Base is not needed for the round trip.
#define ZELM_ROUND_TRIP(Name, Base) expectRoundTrip<dedup::Name>();
    ZELM_DEDUP_EXCEPTIONS(ZELM_ROUND_TRIP)
#undef ZELM_ROUND_TRIP
}

TEST(EngineExceptionTest, NamesAreTheQualifiedClassNames)
{
    EXPECT_EQ(dedup::CryptoFail::_ExceptionName, "orvik::exception::DedupEngine::CryptoFail");
    EXPECT_EQ(dedup::ServerBusyWrite::_ExceptionName, "orvik::exception::DedupEngine::ServerBusyWrite");
}

TEST(EngineExceptionTest, BusyWriteIsCaughtAsServerBusyAndDedupException)
{
    Json::Value record;
    record["name"] = "orvik::exception::DedupEngine::ServerBusyWrite";
    record["error_code"] = 16;
    record["error_params"] = sampleParams();
    record["error_msg"] = "pid[12] busy doing action[3]";
    expectRebuilt<dedup::ServerBusy>(record, dedup::ServerBusyWrite::_ExceptionName);
    expectRebuilt<dedup::DedupException>(record, dedup::ServerBusyWrite::_ExceptionName);
    // expectRebuilt does not compare parameters, so the record is thrown once more to check them.
    try {
        dedup::throwDedupFromJson(record);
    } catch (const dedup::ServerBusyWrite& e) {
        EXPECT_EQ(e.getErrorParams(), sampleParams());
    }
}

TEST(EngineExceptionTest, RecordsOutsideTheEngineGoToTheKitMapping)
{
    struct Case {
        const char* label;
        const char* name; // null: no "name" member
        std::string expectedName;
    };
    // A name that merely ends like an engine class is not enough: without the full
    // orvik::exception prefix the result is the plain Exception.
    const Case cases[] = {
        {"missing name", nullptr, ex::Exception::_ExceptionName},
        {"empty name", "", ex::Exception::_ExceptionName},
        {"kit class", "orvik::exception::VerifyFail", ex::VerifyFail::_ExceptionName},
        {"unqualified engine name", "DedupException", ex::Exception::_ExceptionName},
        {"other namespace", "other::DedupEngine::CryptoFail", ex::Exception::_ExceptionName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json::Value record;
        if (c.name != nullptr) {
            record["name"] = c.name;
        }
        record["error_code"] = 5;
        record["error_msg"] = "plain 100%";
        expectRebuilt<ex::Exception>(record, c.expectedName);
    }
}
