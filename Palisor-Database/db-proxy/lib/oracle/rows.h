#pragma once

#include <db-proxy/oracle/oracle-client.h>

#include <cstdint>
#include <string>
#include <vector>

// Column reads of the Oracle session's row callbacks; columns are counted from 1.
namespace dbproxy::rows {

using Row = std::vector<oracleclient::Field>;

// The column as text; a NULL fails with the SQL layer's null-value error.
std::string text(const Row& row, size_t column);
// The column as text, empty for a NULL.
std::string textOrEmpty(const Row& row, size_t column);
// The column read as a double-precision number and cut to an unsigned integer; a NULL fails as above.
std::uint64_t number(const Row& row, size_t column);

} // namespace dbproxy::rows
