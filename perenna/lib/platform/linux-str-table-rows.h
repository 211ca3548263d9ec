// The rows from which the UI message table is built.
#pragma once

#include <vector>

struct LinuxStrTableRow {
    int id;
    const char* text;
};

const std::vector<LinuxStrTableRow>& linuxStrTableRows();
