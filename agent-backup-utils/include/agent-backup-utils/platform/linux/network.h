// The MAC addresses of the host's physical adapters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace agentbackuputils::network {

// MAC addresses of the host's adapters as "XX:XX:XX:XX:XX:XX", in interface-list order, leaving
// out all-zero addresses and those of known virtual adapters; {"getMAC error"} when the
// interfaces cannot be listed.
std::vector<std::string> getMAC();

bool is_all_zero(const uint8_t* bytes, size_t count);

} // namespace agentbackuputils::network
