/*
 * Checks the JSON form of the instruction given to an interrupt point. Preconditions and actions
 * are put together by chained calls, joined in a ProtocolParam and written out by Protocol, and
 * the tests read the members back by name, so these names are the format. No action is carried out
 * here.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/profiling/interrupt_point.h"
#include "palisor/testing/expect_error.h"

namespace {

using orvik::Util::InterruptPoint::Protocol;
using orvik::Util::InterruptPoint::ProtocolParam;
using Action = ProtocolParam::Action;
using Precondition = ProtocolParam::Precondition;

Json::Value documentOf(const ProtocolParam& param)
{
    return Protocol("Point", param).toJson();
}

TEST(InterruptInstruction, EmptyInstructionHoldsOnlyThePointName)
{
    const Json::Value doc = documentOf(ProtocolParam::CreateWithoutPrecondition(Action::Create()));
    // A field that was not set leaves no member at all, not a null one, which keeps an unset count
    // apart from a count of zero.
    EXPECT_EQ(doc.getMemberNames(), std::vector<std::string>{"interrupt_point"});
    EXPECT_EQ(doc["interrupt_point"].asString(), "Point");
}

TEST(InterruptInstruction, EveryFieldHasItsMember)
{
    const ProtocolParam param(Precondition::Create().withEntryCount(0).withDoUntilEntryCount(4),
                              Action::Create()
                                  .withSleep(1)
                                  .withSleep(7)
                                  .withTouchFile("/tmp/touched")
                                  .withWaitUntilFileExist({"/tmp/awaited", 2, 3})
                                  .withThrowException<orvik::exception::server::PodShutdown>("going down"));
    const Json::Value doc = documentOf(param);

    // jsoncpp reads a missing member as null, and null as the number 0, so the value check below
    // would pass even without the member. The type check tells the two apart.
    EXPECT_TRUE(doc["precondition_entry_count"].isUInt());
    EXPECT_EQ(doc["precondition_entry_count"].asUInt(), 0u) << "a zero count is still written";
    EXPECT_EQ(doc["precondition_do_until_entry_count"].asUInt(), 4u);
    EXPECT_EQ(doc["sleep_seconds"].asUInt(), 7u) << "the later sleep wins";
    EXPECT_EQ(doc["touch_file_path"].asString(), "/tmp/touched");
    EXPECT_EQ(doc["retry_until"]["file_path"].asString(), "/tmp/awaited");
    EXPECT_EQ(doc["retry_until"]["retry_interval_seconds"].asUInt(), 2u);
    EXPECT_EQ(doc["retry_until"]["max_retry_count"].asUInt(), 3u);
    // The class is stored under its run-time type name, the form throw_from_exception_name looks
    // up.
    EXPECT_EQ(doc["throw_exception"]["exception_name"].asString(),
              typeid(orvik::exception::server::PodShutdown).name());
    EXPECT_EQ(doc["throw_exception"]["exception_message"].asString(), "going down");
    // The count is written only once an entry has been counted.
    EXPECT_FALSE(doc.isMember("current_entry_count"));
}

TEST(InterruptInstruction, ChainedCallsReturnCopiesOfTheObjectTheyChange)
{
    Action action = Action::Create();
    // withSleep also changes the object it is called on, as the 3 in `action` shows, while `copy`
    // is separate and does not see the later 5.
    const Action copy = action.withSleep(3);
    EXPECT_EQ(action.getSleepSeconds(), 3u);
    action.withSleep(5);
    EXPECT_EQ(copy.getSleepSeconds(), 3u);
    EXPECT_FALSE(Precondition::Create().getEntryCount());
    EXPECT_FALSE(Precondition::Create().getDoUntilEntryCount());
}

TEST(InterruptInstruction, DefaultThrowNamesTheBaseClassByItsMangledName)
{
    const auto thrown = Action::Create().withThrowException().getExceptionThrown();
    ASSERT_TRUE(thrown);
    // In the Itanium C++ ABI each part of a nested name follows its length: 5 for orvik, 9 for
    // exception, 9 for Exception. With another ABI the text would differ.
    EXPECT_EQ(thrown->exceptionName, "N5orvik9exception9ExceptionE");
    EXPECT_EQ(thrown->exceptionMessage, "unittest fake interrupted");
}

TEST(InterruptInstruction, NestedFormsRoundTripAndRefuseMissingMembers)
{
    // The percent sign shows that the message is kept as plain text and not used as a format.
    const ProtocolParam::ExceptionInfo exceptionInfo("N5orvik9exception8NotFoundE", "gone 100%");
    EXPECT_EQ(ProtocolParam::ExceptionInfo(exceptionInfo.toJson()), exceptionInfo);
    // 4000000000 lies above 2147483647, the largest signed 32-bit value, so a count read back as
    // int would not compare equal.
    const ProtocolParam::WaitUntilInfo waitUntil("/tmp/flag", 4, 4000000000u);
    EXPECT_EQ(ProtocolParam::WaitUntilInfo(waitUntil.toJson()), waitUntil);

    Json::Value withoutCount = waitUntil.toJson();
    withoutCount.removeMember("max_retry_count");
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [&] { ProtocolParam::WaitUntilInfo{withoutCount}; }, "no member [max_retry_count]");
    Json::Value wrongType = exceptionInfo.toJson();
    // An object is used because jsoncpp would turn a number or a boolean into a string without
    // complaint.
    wrongType["exception_message"] = Json::Value(Json::objectValue);
    EXPECT_THROW(ProtocolParam::ExceptionInfo{wrongType}, orvik::exception::InvalidArgument);
}

} // namespace
