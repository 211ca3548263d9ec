// Every text an SQLite database file holds, for tests that look for what a copy of a database gives away.
#pragma once

#include <string>
#include <vector>

namespace palisor::testing {

// Each text value of every column of every table, and each string member at any depth of a value that is a JSON
// document; throws when the file cannot be opened or read.
std::vector<std::string> storedStrings(const std::string& database);

} // namespace palisor::testing
