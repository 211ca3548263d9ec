// The sqlite3 shell, run as its own process: it reads the files the way any other program does.
#pragma once

#include <string>

namespace palisor::testing {

// What the shell prints for `sql` on the file, the trailing newline dropped; fails the test when the shell fails.
std::string sqliteShell(const std::string& dbPath, const std::string& sql);

} // namespace palisor::testing
