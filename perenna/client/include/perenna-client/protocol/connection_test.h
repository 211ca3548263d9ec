// Picks the data-plane address the agent uses: the first candidate that answers the server's connection test.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>
#include <vector>

#include "orvik/threads/annotated_mutex.h"

namespace Vyre {

// Tests of one group that run at once; the rest follow in order as tests finish.
inline constexpr size_t kMaxConcurrentConnectionTests = 16;

// Groups from "prefer_ips", "data_ips", "oob_ip" and "host_name", in this order. A null `proxy` means the stored
// proxy settings. A `quiet` test logs nothing unless it finds an address: its caller logs a run of failures itself.
// True when the service's stop ended the test before an address answered: no test follows, and nothing is logged.
bool testConnection(const Json::Value& dataPlane, const std::string& publicKey, std::string& address,
                    const Json::Value& proxy, bool quiet = false);
// Group after group until one has a winner: the first of its addresses whose test completes successfully, or until
// the service's stop ends a test (true). Nothing happens when `address` is already set.
bool testConnectionGroups(const std::vector<std::vector<std::string>>& groups, const std::string& publicKey,
                          std::string& address, const Json::Value& proxy, bool quiet = false);
// One test; under `mutex`, sets `address` to `candidate` on success unless another test won first, and `ended` when
// the service's stop ended it.
void testConnectionWorker(const std::string& candidate, const std::string& publicKey, orvik::threads::Mutex& mutex,
                          std::string& address, bool& ended, const Json::Value& proxy, bool quiet = false);

} // namespace Vyre
