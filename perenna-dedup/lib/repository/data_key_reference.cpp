/*
 * Packs bucket ranges into 64-bit records, reads them back from .drf files, and answers whether an
 * address lies in one of them. DataKeyRef::include loads the ranges of a key's file at the first
 * query and searches the kept copy from then on. Later changes to the .drf file are therefore not
 * seen by an existing DataKeyRef.
 */
#include "repository/data_key_reference.h"

#include <algorithm>

#include "data_key_local_io.h"
#include "data_key_path.h"
#include "orvik/authinfo.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/data_key_file.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/util/big_endian.h"

namespace DedupEngine {

std::shared_ptr<IoHelper> makeLocalKeyIoHelper()
{
    return IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                             IoHelper::Mode::Default);
}

RangeRecord::RangeRecord(uint8_t streamId, uint64_t bucketId, uint16_t count)
{
    // A wider id would spill into the stream id.
    if (bucketId > MAX_BUCKET_ID) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid bucket id[%lu]", bucketId);
    }
    // Stream 1, bucket 5 and count 3 give 0x0100000000050003; dropping the low 16 bits leaves the
    // address id 0x010000000005.
    _value = (uint64_t{streamId} << 56) | (bucketId << COUNT_BIT_NUM) | count;
}

RangeRecord::RangeRecord(const char* data) : _value(loadBigEndian<uint64_t>(data)) {}

std::array<char, 8> RangeRecord::getData() const
{
    std::array<char, 8> data;
    // Big-endian bytes make a bytewise comparison of stored records agree with operator<.
    storeBigEndian(data.data(), _value);
    return data;
}

DataKeyReferenceIterator::DataKeyReferenceIterator(const orvik::Path& encryptPath, uint64_t fileId, OpenAction act,
                                                   const std::shared_ptr<IoHelper>& ioHelper)
    : RecordIterator(
          get_header_path_by_file_id(encryptPath, fileId), ioHelper,
          [act](const orvik::ScopedFd& fd) { return std::make_unique<DataKeyHeader>(fd, act); }, 0)
{}

std::list<RangeRecord> getRangeRecords(const orvik::Path& encryptPath, uint64_t keyFileId,
                                       const std::shared_ptr<IoHelper>& ioHelper)
{
    std::list<RangeRecord> records;
    // The loop has to run to the end, because the record CRC is checked only when the last record
    // is passed.
    for (DataKeyReferenceIterator it(encryptPath, keyFileId, OpenAction::Read, ioHelper); !it.isEnd(); it.advance()) {
        records.push_back(*it);
    }
    return records;
}

DataKeyRef::Record::Record(const RangeRecord& range) : addrID(range.getAddrID()), count(range.getCount()) {}

DataKeyRef::DataKeyRef(const orvik::Path& encryptPath) : _encyrptPath(encryptPath) {}

bool DataKeyRef::include(uint64_t keyID, uint64_t addrID)
{
    // Held across the load as well, so two threads cannot load the same file twice; a first query
    // makes the others wait for its disk read.
    const std::lock_guard lock(_lock);
    const std::vector<Record>& records = _loadRecord(keyID);
    // Finds the first range that does not end at or before `addrID`, which works only because the
    // ranges are sorted and disjoint. With ranges 10 to 12 and 20 to 21, address 12 finds the
    // first and is included; address 15 finds the second, whose start 20 is greater, so the answer
    // is false.
    const auto found = std::lower_bound(records.begin(), records.end(), addrID,
                                        [](const Record& record, uint64_t id) { return record < id; });
    return found != records.end() && found->addrID <= addrID;
}

const std::vector<DataKeyRef::Record>& DataKeyRef::_loadRecord(uint64_t keyID)
{
    const uint64_t fileId = get_key_file_id(keyID);
    if (const auto found = _store.find(fileId); found != _store.end()) {
        return found->second;
    }
    std::vector<Record> records;
    // If reading throws, nothing has been stored yet, and the next query tries again.
    for (const RangeRecord& range : getRangeRecords(_encyrptPath, fileId, makeLocalKeyIoHelper())) {
        records.emplace_back(range);
    }
    // Map nodes do not move on insertion, so references to earlier entries stay valid.
    return _store.emplace(fileId, std::move(records)).first->second;
}

} // namespace DedupEngine
