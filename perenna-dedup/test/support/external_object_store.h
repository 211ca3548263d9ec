// Stands in for an external object store (kind S3) that this system has no agent for, so that the
// link-key permission logic, which only such destinations reach, runs against stored objects.
#pragma once

#include <ctime>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/transfer_agent/transfer_agent.h"

namespace dedup_test {

// Keeps objects in memory as a path with a modification time and metadata, and answers the
// transfer agent interface from that map. Sends, copies, removals, stats and listings each append
// a line to a shared call log before they touch the map, so a test can check both the resulting
// objects and the order of requests. Writes made through the interface take their time from a
// counter instead of the real clock, which keeps results repeatable. Operations that name an
// existing object share one lookup, which throws when the path is absent.
class ExternalObjectStore : public orvik::TransferAgent {
public:
    struct Object {
        std::time_t mtime = 0;
        Metadata metadata;
    };

    ExternalObjectStore() : TransferAgent(orvik::DedupResourceContext("external", std::nullopt)) {}

    // Replaces an object already at the path, metadata included. It neither logs a call nor
    // advances the clock, so a test can seed objects with times of its own choosing.
    void put(const std::string& path, std::time_t mtime, const Metadata& metadata = {})
    {
        objects[path] = Object{mtime, metadata};
    }

    bool isValid() const override { return true; }
    orvik::AuthInfo::AuthType type() const override { return orvik::AuthInfo::S3; }
    orvik::Path getRepoRoot() const override { return orvik::Path(); }

    void sendEmptyFile(const orvik::Path& remote, const Metadata& metadata) override
    {
        calls.push_back("send " + remote.str());
        put(remote.str(), ++clock, metadata);
    }
    void copyFile(const orvik::Path& source, const orvik::Path& destination,
                  const std::optional<Metadata>& metadata) override
    {
        // Logged before the lookup, so a copy whose source is missing still shows up in the log
        // although it throws and stores nothing.
        calls.push_back("copy " + source.str() + " " + destination.str());
        const Object from = find(source);
        // Without given metadata the copy keeps the source's; a given but empty set replaces it.
        // The time is new in both cases.
        put(destination.str(), ++clock, metadata.value_or(from.metadata));
    }
    void removeFile(const orvik::Path& remote) override
    {
        calls.push_back("remove " + remote.str());
        // Called only for its exception: erase alone would silently accept a missing path.
        find(remote);
        objects.erase(remote.str());
    }
    orvik::FileInfo stat(const orvik::Path& remote) override
    {
        calls.push_back("stat " + remote.str());
        return info(remote.str(), find(remote));
    }
    std::list<orvik::FileInfo> listPrefix(const std::string& prefix) override
    {
        calls.push_back("list " + prefix);
        std::list<orvik::FileInfo> found;
        for (const auto& [path, object] : objects) {
            // A plain string match, not a directory one: "a/b" also finds "a/bc", and an empty
            // prefix finds every object. Results come in path order, from the map.
            if (path.starts_with(prefix)) {
                found.push_back(info(path, object));
            }
        }
        return found;
    }

    // Not needed by the link-key logic.
    orvik::FileInfo sendFile(const orvik::Path&, const orvik::Path&, const Metadata&,
                             const std::shared_ptr<orvik::RateLimiter>&) override
    {
        throw orvik::exception::NoImplement("sendFile");
    }
    orvik::FileInfo sendFileWithChecksum(const orvik::Path&, const orvik::Path&, const Metadata&,
                                         const std::shared_ptr<orvik::RateLimiter>&, bool) override
    {
        throw orvik::exception::NoImplement("sendFileWithChecksum");
    }
    orvik::FileInfo sendFileWithChecksum(const std::string&, const orvik::Path&, const Metadata&,
                                         const std::shared_ptr<orvik::RateLimiter>&) override
    {
        throw orvik::exception::NoImplement("sendFileWithChecksum");
    }
    orvik::FileInfo recvFile(const orvik::Path&, const orvik::Path&) override
    {
        throw orvik::exception::NoImplement("recvFile");
    }
    orvik::FileInfo recvFileRange(const orvik::Path&, const orvik::Path&, uint64_t, uint64_t) override
    {
        throw orvik::exception::NoImplement("recvFileRange");
    }
    void removeFileIfExist(const orvik::Path&) override { throw orvik::exception::NoImplement("removeFileIfExist"); }
    std::list<orvik::FileInfo> listDir(const orvik::Path&) override { throw orvik::exception::NoImplement("listDir"); }
    void removeDir(const orvik::Path&) override { throw orvik::exception::NoImplement("removeDir"); }

    std::map<std::string, Object> objects;
    std::vector<std::string> calls;
    // Incremented before use, so the first send or copy is stamped 1001. An object seeded with a
    // later time, say 5000, stays newer than that write.
    std::time_t clock = 1000;

private:
    const Object& find(const orvik::Path& path) const
    {
        const auto found = objects.find(path.str());
        if (found == objects.end()) {
            throw orvik::exception::NotFound("no object " + path.str());
        }
        return found->second;
    }
    static orvik::FileInfo info(const std::string& path, const Object& object)
    {
        orvik::FileInfo record{orvik::Path(path)};
        record.setMtime(object.mtime);
        // Objects hold no content, so the size is zero.
        record.setSize(0);
        record.setMetadata(object.metadata);
        record.setRegType();
        return record;
    }
};

} // namespace dedup_test
