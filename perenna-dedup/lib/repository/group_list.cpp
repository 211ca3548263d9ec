/*
 * Writes and reads lists of bucket groups on top of the general record file classes, adding only
 * the conversion between a group id and its record bytes.
 */
#include "repository/group_list.h"

#include <utility>

#include "orvik/authinfo.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/util/big_endian.h"

namespace DedupEngine {

GroupListWrite::GroupListWrite(const orvik::Path& path, std::unique_ptr<RecordHeader> pHeader)
    : RecordWrite(path, std::move(pHeader))
{}

void GroupListWrite::append(const GroupID& groupId)
{
    // The buffer is exactly one record, so its length has to agree with the record length in the
    // header the caller supplied.
    char rec[REC_LENGTH];
    storeBigEndian(rec, groupId.getAddrID());
    write(rec, sizeof(rec));
}

GroupListIterator::GroupListIterator(const orvik::Path& path, const RecordHeaderLoader& loadHeader,
                                     uint64_t startOffset)
    : RecordIterator(path,
                     IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                                       IoHelper::Mode::Default),
                     loadHeader, startOffset)
{}

GroupID GroupListIterator::operator*() const
{
    // Decodes the record the iterator stands on, so it may be called only while there is one.
    return GroupID(loadBigEndian<uint64_t>(data()));
}

} // namespace DedupEngine
