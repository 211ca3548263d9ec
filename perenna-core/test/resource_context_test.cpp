/*
 * Checks the value that names an account and, optionally, a server repository number in the forms
 * it takes: short string, ordering, relative path, debug text and environment variables. The tests
 * are mostly tables of contexts built by one helper and compared with the type's own equality. The
 * environment tests make a round trip: the map built from a context is set as variables in a
 * forked child, and the context read back there must equal the first one.
 */
#include "orvik/resource_context/dedup_resource_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvik/env_settings.h"
#include "orvik/exception/exception"
#include "palisor/testing/forked_child.h"

namespace {

using orvik::DedupResourceContext;

DedupResourceContext context(const std::string& account, std::optional<uint64_t> id = std::nullopt)
{
    return DedupResourceContext(account, id);
}

TEST(DedupResourceContextTest, ShortStringRoundTrips)
{
    // Includes the awkward shapes: id 0 against no id, the largest 64-bit id, accounts that
    // contain or end in a dash, and an empty account. An account such as "a-1" without an id can't
    // be added, because its text would read back as account "a" with id 1.
    const std::vector<DedupResourceContext> contexts = {
        context("12"),  context("12", 7),        context("12", 0),       context("12", UINT64_MAX),
        context("a-b"), context("a-b", 3),       context("12-", 7),      context(""),
        context("", 5), context("acct-x-y", 42), context("operational"),
    };
    for (const auto& c : contexts) {
        EXPECT_EQ(DedupResourceContext::FromShortString(c.getShortString()), c) << c.getDebugString();
    }
    EXPECT_EQ(context("12", 7).getShortString(), "12-7");
    EXPECT_EQ(context("12").getShortString(), "12");
}

TEST(DedupResourceContextTest, ShortStringParsing)
{
    struct Case {
        std::string text;
        DedupResourceContext expected;
    };
    // The split is at the last dash, and only if digits follow it: "12--7" gives account "12-"
    // with id 7, while "12-x" and "12-" stay whole as account names. Leading zeros are dropped, so
    // "uuid-4f2a-0012" has id 12 and doesn't print back to the same text.
    const std::vector<Case> cases = {
        {"12-7", context("12", 7)},
        {"12", context("12")},
        {"12-x", context("12-x")},
        {"a-b-c", context("a-b-c")},
        {"12-", context("12-")},
        {"12--7", context("12-", 7)},
        {"uuid-4f2a-0012", context("uuid-4f2a", 12)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DedupResourceContext::FromShortString(c.text), c.expected) << c.text;
    }
    // One more than UINT64_MAX: digits too large for an id are refused, not taken as part of the
    // account name.
    EXPECT_THROW(DedupResourceContext::FromShortString("12-18446744073709551616"), orvik::exception::InvalidArgument);
}

TEST(DedupResourceContextTest, OrderAndEquality)
{
    // Strictly ascending.
    const std::vector<DedupResourceContext> ascending = {
        context(""), context("12"), context("12", 0), context("12", 7), context("12", 10), context("3"),
    };
    // Accounts compare as text, so "12" comes before "3", while ids compare as numbers, so 7 comes
    // before 10. A missing id sorts before id 0. Comparing each pair both ways also catches an
    // order that contradicts equality.
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " " << j;
            EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " " << j;
        }
    }
    const std::set<DedupResourceContext> keys = {context("12", 7), context("12", 7), context("12")};
    EXPECT_EQ(keys.size(), 2u);
}

TEST(DedupResourceContextTest, OperationalContext)
{
    const auto operational = DedupResourceContext::GetOperationalContext();
    EXPECT_EQ(operational.getAccountId(), "operational");
    EXPECT_EQ(operational.getServerRepositoryId(), std::nullopt);
    EXPECT_TRUE(DedupResourceContext::IsOperational(context("operational")));
    EXPECT_FALSE(DedupResourceContext::IsOperational(context("operational", 1)));
    EXPECT_FALSE(DedupResourceContext::IsOperational(context("0")));
}

TEST(DedupResourceContextTest, PathAndDebugText)
{
    EXPECT_EQ(context("12").getPath().str(), "12");
    EXPECT_EQ(context("12", 7).getPath().str(), "12/7");
    EXPECT_FALSE(context("12", 7).getPath().isAbsPath());
    EXPECT_EQ(context("12").getDebugString(), "accountId[12]");
    EXPECT_EQ(context("12", 7).getDebugString(), "accountId[12], serverRepoId[7]");
}

// Runs body in a forked child, so the variables it sets reach no other test.
void withContextVariables(std::optional<std::string> account, std::optional<std::string> id,
                          const std::function<void()>& body)
{
    palisor::testing::runInForkedChild(
        [&] {
            // A variable without a value is cleared, not skipped, so one inherited from the
            // parent's environment can't stand in for it.
            for (const auto& [name, value] :
                 {std::pair{"ORVIK_ACCOUNT_ID", account}, std::pair{"ORVIK_SERVER_REPOSITORY_ID", id}}) {
                value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
            }
        },
        body);
}

TEST(DedupResourceContextTest, ContextTravelsThroughTheEnvironment)
{
    for (const auto& original : {context("12"), context("12", 7), context("", 0)}) {
        const auto env = orvik::getDedupResourceContextEnvMap(original);
        // A context without an id leaves the id variable out of the map. An empty value wouldn't
        // do, since reading one back is an error.
        EXPECT_EQ(env.size(), original.getServerRepositoryId() ? 2u : 1u);
        EXPECT_EQ(env.at("ORVIK_ACCOUNT_ID"), original.getAccountId());
        const auto id = env.count("ORVIK_SERVER_REPOSITORY_ID") ? std::optional(env.at("ORVIK_SERVER_REPOSITORY_ID"))
                                                                : std::nullopt;
        withContextVariables(env.at("ORVIK_ACCOUNT_ID"), id,
                             [&] { EXPECT_EQ(orvik::getDedupResourceContext(), std::optional(original)); });
    }
}

TEST(DedupResourceContextTest, ContextFromAMalformedEnvironmentFails)
{
    // An absent account is NotFound even when an id is present. An id that is set but isn't a
    // number is InvalidArgument, and an empty one counts as set.
    withContextVariables(std::nullopt, "7",
                         [] { EXPECT_THROW(orvik::getDedupResourceContext(), orvik::exception::NotFound); });
    withContextVariables("12", "seven",
                         [] { EXPECT_THROW(orvik::getDedupResourceContext(), orvik::exception::InvalidArgument); });
    withContextVariables("12", "",
                         [] { EXPECT_THROW(orvik::getDedupResourceContext(), orvik::exception::InvalidArgument); });
}

} // namespace
