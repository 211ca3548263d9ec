/*
 * Checks when a link key may be created, relinked or validated, how long a relink waits for an
 * older claimant, and that handling a link-key error does not throw. Keys are built either from a
 * destination alone or from a connection that carries a type and a status. The destination is
 * judged on construction, and the type and status when create() or relink() is called. The null
 * second argument suffices because the cases shown end in a plain result or a refusal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/grpc/ovx_api.h"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/remote_auth_io_helper.h"
#include "zelmdedup-engine/remote/link_key.h"

namespace {

using DedupEngine::Remote::LinkKey;
using orvik::AuthInfo;
using palisor::testing::messageOf;
using ::testing::HasSubstr;
using Seconds = std::chrono::seconds;

AuthInfo destination(AuthInfo::AuthType type)
{
    return dedup_test::RemoteAuthIoHelper::remoteAuthInfo(type);
}

// Uses a Krt destination because LinkKey accepts it without further setup. Any refusal then comes
// from the type or status under test.
DedupEngine::Grpc::ConnectionInfo connection(api::StorageConnection_Spec_ConnectionType type,
                                             api::StorageConnection_Status_ServiceStatus status)
{
    DedupEngine::Grpc::ConnectionInfo info(DedupEngine::Grpc::StorageInfo{}, destination(AuthInfo::Krt));
    info.connectionType = type;
    info.status = status;
    return info;
}

// The using-declaration makes the inherited static function public here, so the calculation can be
// tested without building a key.
class WaitingTime : public LinkKey {
public:
    using LinkKey::_GetWaitingCheckerTime;
};

TEST(LinkKeyTest, DestinationsWithoutLinkKeysPassEveryCheckAndOthersAreRefused)
{
    // For these destinations evoke() and validate() have nothing to reject. The kinds below are
    // refused by the constructor itself, so no half-usable key exists.
    for (const AuthInfo::AuthType type : {AuthInfo::Local, AuthInfo::Krt, AuthInfo::VyreBackup, AuthInfo::PeerKrt}) {
        LinkKey key(destination(type), nullptr);
        EXPECT_NO_THROW(key.evoke());
        EXPECT_NO_THROW(key.validate());
    }
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([] { LinkKey(destination(AuthInfo::None), nullptr); }),
                HasSubstr("Invalid destination type: None"));
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([] { LinkKey(destination(AuthInfo::Vault), nullptr); }),
                HasSubstr("cannot create LinkKey for agent"));
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([] { LinkKey(destination(AuthInfo::S3), nullptr); }),
                HasSubstr("should not initialize s3 ta in agent!"));

    // Construction succeeds, but a key made from a bare destination has no usable connection type,
    // so create() and relink() both refuse.
    LinkKey withoutConnection(destination(AuthInfo::Krt), nullptr);
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] { withoutConnection.create(); }),
                HasSubstr("Invalid connection type: "));
    EXPECT_THROW(withoutConnection.relink(), orvik::exception::InvalidArgument);
}

TEST(LinkKeyTest, CreateAndRelinkActOnlyOnTheirConnectionTypeInStateCreated)
{
    using Type = api::StorageConnection_Spec_ConnectionType;
    using Status = api::StorageConnection_Status_ServiceStatus;
    constexpr Type Copy = api::StorageConnection_Spec_ConnectionType_Copy;
    constexpr Type Relink = api::StorageConnection_Spec_ConnectionType_Relink;
    constexpr Type Migrate = api::StorageConnection_Spec_ConnectionType_Migrate;
    constexpr Status Created = api::StorageConnection_Status_ServiceStatus_Created;
    constexpr Status Ready = api::StorageConnection_Status_ServiceStatus_Ready;
    constexpr Status Failed = api::StorageConnection_Status_ServiceStatus_Failed;
    constexpr Status Scanning = api::StorageConnection_Status_ServiceStatus_Scanning;

    // create() has three outcomes: true in state Created, false without an error in state Ready,
    // and an exception in state Failed. Callers must not treat false as a failure.
    EXPECT_TRUE(LinkKey(connection(Copy, Created), nullptr).create());
    EXPECT_FALSE(LinkKey(connection(Copy, Ready), nullptr).create());
    EXPECT_THAT(
        messageOf<orvik::exception::InvalidArgument>([&] { LinkKey(connection(Copy, Failed), nullptr).create(); }),
        HasSubstr("Invalid connection status: Failed"));
    EXPECT_THAT(
        messageOf<orvik::exception::InvalidArgument>([&] { LinkKey(connection(Relink, Created), nullptr).create(); }),
        HasSubstr("Invalid connection type: Relink"));

    // relink() serves both types but is stricter than create(): Ready is an error here, not a
    // quiet no.
    for (const Type type : {Relink, Migrate}) {
        EXPECT_NO_THROW(LinkKey(connection(type, Created), nullptr).relink());
        EXPECT_THAT(
            messageOf<orvik::exception::InvalidArgument>([&] { LinkKey(connection(type, Ready), nullptr).relink(); }),
            HasSubstr("Invalid connection status: Ready"));
        EXPECT_THROW(LinkKey(connection(type, Scanning), nullptr).relink(), orvik::exception::InvalidArgument);
    }
    EXPECT_THAT(
        messageOf<orvik::exception::InvalidArgument>([&] { LinkKey(connection(Copy, Created), nullptr).relink(); }),
        HasSubstr("Invalid connection type: Copy"));
}

TEST(LinkKeyTest, AnOlderClaimantIsAwaitedForItsIntervalAndRetryTime)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        // The results fit second argument plus interval plus 180 seconds, minus the first
        // argument: 900 + 600 + 180 - 1000 = 680. With 2000 as the first argument the sum is
        // negative and the wait becomes 0, and with interval 0 it is 1080 - 1000 = 80.
        EXPECT_EQ(WaitingTime::_GetWaitingCheckerTime(Seconds(1000), Seconds(900), Seconds(600)), Seconds(680));
        EXPECT_EQ(WaitingTime::_GetWaitingCheckerTime(Seconds(2000), Seconds(900), Seconds(600)), Seconds(0));
        EXPECT_EQ(WaitingTime::_GetWaitingCheckerTime(Seconds(1000), Seconds(900), Seconds(0)), Seconds(80))
            << "a key never refreshed counts with interval 0";
        // Here the older claim would be later than the time it is compared with, which is refused
        // instead of producing a longer wait.
        EXPECT_THAT(messageOf<orvik::exception::Exception>(
                        [] { WaitingTime::_GetWaitingCheckerTime(Seconds(1000), Seconds(1100), Seconds(600)); }),
                    HasSubstr("Should not upload any link key after relink"));
    });
}

TEST(LinkKeyTest, HandlingALinkKeyErrorNeverThrows)
{
    // Has to exist before the first call so that sleeps requested by the handler are recorded.
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    EXPECT_NO_THROW(LinkKey::HandleLinkKeyException(orvik::exception::server::MissingLinkKey("x"), "conn-1"));
    // This check must stay before the InvalidLinkKey call, which may request sleeps of its own.
    EXPECT_TRUE(sleeps.requested().empty()) << "only InvalidLinkKey reaches the management server";
    EXPECT_NO_THROW(LinkKey::HandleLinkKeyException(orvik::exception::server::InvalidLinkKey("x"), "conn-1"));
}

} // namespace
