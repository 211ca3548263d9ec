#include "sqlite_shell.h"

#include <gtest/gtest.h>

#include "palisor/testing/command.h"

namespace palisor::testing {

std::string sqliteShell(const std::string& dbPath, const std::string& sql)
{
    const CommandOutput result = runCommand({"sqlite3", "-batch", dbPath, sql});
    EXPECT_EQ(result.status, 0) << sql << ": " << result.err;
    std::string out = result.out;
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

} // namespace palisor::testing
