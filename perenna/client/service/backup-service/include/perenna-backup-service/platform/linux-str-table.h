// The agent's user-facing English texts under fixed numbers. Built on first use, read-only afterwards: lookups
// from any thread need no lock.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace LinuxStrTable {

// The ids; callers name them by their numbers.
enum StringID : int {};

using Table = std::map<StringID, std::string>;

const Table& getTable();
Table build();
// The text of `id`, or "" when `table` has none.
std::string getString(const Table& table, StringID id);
// The text of `id` with placeholders, numbered markers and tags turned into "%s" markers that take their
// arguments in the order in which they stand. Not for printf: a text may keep a bare "%"; use render.
std::string getFormat(StringID id);
// `format` with each "%s" replaced by the next argument (missing ones give ""); every other "%" stays as it is.
std::string render(const std::string& format, const std::vector<std::string>& arguments);

} // namespace LinuxStrTable
