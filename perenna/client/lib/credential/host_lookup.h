// The host name's lookup of the certificate fetch, which the fetch may walk away from.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The addresses of `host` for `port`, each as the "address:port" text of a connect BIO ("[address]:port" for IPv6), in
// the resolver's order; empty when the name has none or the lookup took longer than `limit`. The lookup runs on the
// resolver's own thread and is looked at every 100 ms: `checkEnd` runs then and may throw to leave it under way.
std::vector<std::string> lookUpHost(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                                    const std::function<void()>& checkEnd);
