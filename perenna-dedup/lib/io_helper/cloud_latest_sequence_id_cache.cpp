/*
 * Answers which stored object holds the newest version of a plain file name, from per-directory
 * tables that are each filled by a cloud listing. The public calls take the mutex and the private
 * helpers rely on it being held: _lookup reads a table, _query lists the directory and reduces it
 * to one entry per name, and _update merges that result into the table. Table entries hold bare
 * object names; the directory is joined on in the copy that is returned.
 */
#include "io_helper/cloud_latest_sequence_id_cache.h"

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/util/sequence_id.h"
#include "remote/thread_local_cloud_transfer_pool.h"

namespace DedupEngine {

CloudLatestSequenceIdCache::CloudLatestSequenceIdCache(const orvik::AuthInfo& auth,
                                                       const orvik::DedupResourceContext& context, size_t metaCacheSize)
    : _auth(auth), _context(context), _lru(orvik::Path(), {}, metaCacheSize)
{}

CloudLatestSequenceIdCache::~CloudLatestSequenceIdCache()
{
    // An exception leaving a destructor would end the process, so a failure to remove the agent
    // stops here.
    try {
        ThreadLocalCloudTransferPool::RemoveAgent(_auth, _context);
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "~CloudLatestSequenceIdCache");
    }
}

CloudLatestSequenceIdCache::ParsedFileInfo CloudLatestSequenceIdCache::lookup(const orvik::Path& rremote)
{
    // Held across the listing on a miss: a second thread asking for the same name waits, then
    // finds the table filled instead of listing again.
    const std::lock_guard<std::mutex> guard(_mutex);
    if (std::optional<ParsedFileInfo> cached = _lookup(rremote)) {
        return *cached;
    }
    // A miss is either an uncached directory or a name absent from a cached table, so repeated
    // lookups of a file that does not exist list the directory each time.
    return _update(rremote, false);
}

CloudLatestSequenceIdCache::ParsedFileInfo CloudLatestSequenceIdCache::refresh(const orvik::Path& rremote)
{
    const std::lock_guard<std::mutex> guard(_mutex);
    return _update(rremote, false);
}

CloudLatestSequenceIdCache::ParsedFileInfo CloudLatestSequenceIdCache::sync(const orvik::Path& rremote)
{
    const std::lock_guard<std::mutex> guard(_mutex);
    return _update(rremote, true);
}

void CloudLatestSequenceIdCache::setMaxCommittedSequenceId(uint64_t maxCommittedSeqId)
{
    const std::lock_guard<std::mutex> guard(_mutex);
    _maxCommittedSeqId = maxCommittedSeqId;
}

void CloudLatestSequenceIdCache::clear()
{
    const std::lock_guard<std::mutex> guard(_mutex);
    // The committed limit is kept, so the listings that refill the tables are still filtered by
    // it.
    _lru.clear();
}

std::optional<CloudLatestSequenceIdCache::ParsedFileInfo>
CloudLatestSequenceIdCache::_lookup(const orvik::Path& rremote)
{
    const orvik::Path parent = rremote.dirname();
    const FileCache* table = _lru.get(parent);
    if (!table) {
        return std::nullopt;
    }
    const auto found = table->find(rremote.basename().str());
    if (found == table->end()) {
        return std::nullopt;
    }
    return _adaptFullPath(parent, found->second);
}

CloudLatestSequenceIdCache::FileCache CloudLatestSequenceIdCache::_query(const orvik::Path& rremote) const
{
    const Remote::PCloudTransfer agent = ThreadLocalCloudTransferPool::GetAgent(_auth, _context);
    FileCache files;
    for (const orvik::FileInfo& entry : agent->listDir(rremote.dirname())) {
        // Skipped before the size check, so a directory without a size does not fail the listing.
        if (entry.isDirType()) {
            continue;
        }
        const std::string name = entry.getRpath().str();
        // One file failing this check aborts the whole listing, even when a different name was
        // asked for.
        if (!entry.getSize()) {
            ORVIK_THROW(orvik::exception::NetworkError, "failed to get file[%s] size", name.c_str());
        }
        const auto parsed = orvik::SequenceIdUtility::parseSequenceId(name);
        // With a limit of 12, "a.12" is kept and "a.15" is ignored. Names without a sequence id
        // pass, as there is nothing to compare.
        if (_maxCommittedSeqId && parsed.sequenceId && *parsed.sequenceId > *_maxCommittedSeqId) {
            ORVIK_LOG_INFO("ignore file[%s][%lu][%lu]", name.c_str(), static_cast<unsigned long>(*parsed.sequenceId),
                           static_cast<unsigned long>(*_maxCommittedSeqId));
            continue;
        }
        const std::string key = orvik::SequenceIdUtility::StripSequenceId(name, parsed);
        // The greatest id wins whatever the listing order, compared as a number: of "a.3", "a.11"
        // and "a", key "a" ends with 11. An object without an id never replaces a stored one.
        const auto stored = files.find(key);
        if (stored == files.end()) {
            files.emplace(key, ParsedFileInfo(entry, parsed.sequenceId));
        } else if (parsed.sequenceId &&
                   (!stored->second.sequenceId || *stored->second.sequenceId < *parsed.sequenceId)) {
            stored->second = ParsedFileInfo(entry, parsed.sequenceId);
        }
    }
    return files;
}

CloudLatestSequenceIdCache::ParsedFileInfo CloudLatestSequenceIdCache::_update(const orvik::Path& rremote,
                                                                               bool checkUpdate)
{
    // Listing comes before any change to the table, so a failed listing leaves the cached entries
    // as they were.
    FileCache files = _query(rremote);
    const orvik::Path parent = rremote.dirname();
    const std::string key = rremote.basename().str();
    FileCache* table = _lru.get(parent);
    // Must be worked out before the erase and merge below, which remove the old entry and move new
    // ones out of `files`.
    const bool changed = table && checkUpdate && _contentChanged(key, *table, files);
    if (table) {
        // std::map::merge does not overwrite existing keys, so the requested name has to go first
        // to take its new entry. If the listing no longer has it, it stays absent and ends in
        // FileNotExist.
        table->erase(key);
        // Names already cached keep their entries; names that left the listing stay.
        table->merge(files);
    } else {
        table = _lru.set(parent, std::move(files));
    }
    // Thrown after the table was updated, so a repeated sync compares with the new state: it
    // succeeds if the file is stable, or gives FileNotExist if it went away.
    if (changed) {
        ORVIK_THROW(orvik::exception::FileContentChange, "remote file[%s] content changed", rremote.c_str());
    }
    const auto found = table->find(key);
    if (found == table->end()) {
        ORVIK_THROW(orvik::exception::FileNotExist, "remote file[%s] not exist", rremote.c_str());
    }
    return _adaptFullPath(parent, found->second);
}

CloudLatestSequenceIdCache::ParsedFileInfo CloudLatestSequenceIdCache::_adaptFullPath(const orvik::Path& parent,
                                                                                      const ParsedFileInfo& info)
{
    // Works on a copy; joining into the cached entry would prepend the directory again at each
    // lookup.
    ParsedFileInfo adapted = info;
    adapted.setRpath(orvik::Path(parent).join(info.getRpath()));
    return adapted;
}

bool CloudLatestSequenceIdCache::_contentChanged(const std::string& key, const FileCache& old, const FileCache& newMap)
{
    const auto before = old.find(key);
    if (before == old.end()) {
        // A name that was not cached has no earlier version to differ from, so a first sync does
        // not report a change.
        return false;
    }
    const auto after = newMap.find(key);
    return after == newMap.end() || before->second.sequenceId != after->second.sequenceId;
}

} // namespace DedupEngine
