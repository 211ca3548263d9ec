#include "oracle/rows.h"

#include "soci-sql-runner.h"

#include <agent-backup-utils/utils/exception.h>

#include <stdexcept>

namespace dbproxy::rows {
namespace {

const oracleclient::Field& at(const Row& row, size_t column)
{
    if (column == 0 || column > row.size()) {
        throw agentbackuputils::exception::InternalError("no column %zu in a row of %zu", column, row.size());
    }
    return row[column - 1];
}

} // namespace

std::string text(const Row& row, size_t column)
{
    const auto& value = at(row, column);
    if (!value) {
        nullValueFetched();
    }
    return *value;
}

std::string textOrEmpty(const Row& row, size_t column)
{
    return at(row, column).value_or("");
}

std::uint64_t number(const Row& row, size_t column)
{
    const std::string value = text(row, column);
    try {
        const double read = std::stod(value);
        return read <= 0 ? 0 : static_cast<std::uint64_t>(read);
    } catch (const std::logic_error&) {
        throw agentbackuputils::exception::InternalError("column %zu is not a number", column);
    }
}

} // namespace dbproxy::rows
