// The account, and maybe the server repository, a job works on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvik/path.h"

namespace orvik {

// The slice of resources one job works on: an account, optionally narrowed to one server
// repository of it. A plain value; usable as the key of ordered maps.
class DedupResourceContext {
public:
    DedupResourceContext(const std::string& accountId, const std::optional<uint64_t>& serverRepositoryId);

    // Work that belongs to no account.
    static DedupResourceContext GetOperationalContext();
    static bool IsOperational(const DedupResourceContext& context);

    // "account" or "account-id"; FromShortString reads it back.
    std::string getShortString() const;
    static DedupResourceContext FromShortString(const std::string& contextStr);

    // "account" or "account/id", relative; callers join it under their own roots.
    Path getPath() const;
    std::string getDebugString() const;

    const std::string& getAccountId() const { return _accountId; }
    const std::optional<uint64_t>& getServerRepositoryId() const { return _serverRepositoryId; }

    bool operator==(const DedupResourceContext& other) const = default;
    // Account ids byte-wise, then an absent repository id before any present one.
    bool operator<(const DedupResourceContext& other) const;

private:
    std::string _accountId;
    std::optional<uint64_t> _serverRepositoryId;
};

} // namespace orvik
