// The credentials a registered agent keeps in its system database, stored as the service stores them, and a search
// of a database file for any of them: what a copy of the database gives to whoever also knows the host.
#pragma once

#include <set>
#include <string>

namespace service_test {

// The device token, private key and recovery password of the credential store and the proxy password, each
// encrypted under the host's key (its machine id), and the key-value cache's token in clear; in the system database
// at `database`, which is closed again afterwards.
void storeEveryCredential(const std::string& database);

// The credentials of storeEveryCredential that `database` gives away: every stored string that decrypts under the
// host's key, and every one of them found in clear.
std::set<std::string> credentialsIn(const std::string& database);

} // namespace service_test
