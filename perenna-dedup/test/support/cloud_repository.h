// A cloud repository in the loopback object store: its files are objects below the account's
// repository root, which the cloud backup service fake hands out with the store's access.
#pragma once

#include <string>

#include "orvik/resource_context/dedup_resource_context.h"
#include "palisor/testing/object_store_account.h"

namespace dedup_test {

struct CloudRepository : palisor::testing::ObjectStoreAccount {
    static constexpr const char* Root = "acct-1/";

    // `relative` is the repository-relative name, sequence id included.
    void put(const std::string& relative, const std::string& data)
    {
        store.putObject(Container, Root + relative, data);
    }
    // Listings and downloads the store answered.
    size_t gets() const { return store.requestsOf("GET").size(); }

    const orvik::DedupResourceContext context{"acct-1", 4};
};

} // namespace dedup_test
