// Opening and closing the one process-wide connection of a service database; the caller holds the database's
// mutex and owns the connection, its handle and its path.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "orvik/scoped_resource/scoped_database.h"

struct ServiceDbKind {
    // Starts every line logged about the database.
    const char* name;
    orvik::Durability durability;
    int (*createSchema)(sqlite3* db);
};

// Makes the file private, opens it and applies the schema; 0 also when already open, -1 (logged) on failure, when
// the three stay as they were.
int openServiceDb(const ServiceDbKind& kind, const std::string& path, std::unique_ptr<orvik::ScopedDb>& connection,
                  sqlite3*& db, std::string& openPath);
// False when it was not open.
bool closeServiceDb(const ServiceDbKind& kind, std::unique_ptr<orvik::ScopedDb>& connection, sqlite3*& db,
                    std::string& openPath);
