// A block device or snapshot device read through the used-block, changed-block and bad-cluster filters of the
// interval being read. The filters belong to the caller and must outlive the file. A volume with bad clusters is
// read with direct I/O, an unfiltered one through the page cache; the reads go through the core's transfer calls,
// so their fault hook reaches them. With a used or changed filter the kernel's own read-ahead is off (it would
// read on into the skipped areas): a device reads its sector-aligned pieces with direct I/O, a regular file asks
// ahead for the needed ranges only. Positioned reads (readAt), several at once, take a device's sector-aligned pieces
// through a direct descriptor of their own, so that the shared descriptor's switching does not reach them.
#pragma once

#include <sys/types.h>

#include <memory>

#include "agent-backup-utils/platform/cbt-context.h"
#include "agent-backup-utils/platform/used-context.h"
#include "file_interface.h"
#include "platform/linux/bad-cluster-context.h"

class DiskImageFile : public FileInterface {
public:
    // Each filter may be null (off).
    static std::shared_ptr<FileInterface> create(const agentbackuputils::UsedContext* usedContext,
                                                 const agentbackuputils::CbtContext* cbtContext,
                                                 const BadClusterContext* badClusterContext);

    DiskImageFile() = default;
    ~DiskImageFile() override;
    DiskImageFile(const DiskImageFile&) = delete;
    DiskImageFile& operator=(const DiskImageFile&) = delete;

    void setFilters(const agentbackuputils::UsedContext* usedContext, const agentbackuputils::CbtContext* cbtContext,
                    const BadClusterContext* badClusterContext);

    int32_t open(const std::string& path) override;
    uint64_t read(void* buffer, uint64_t length) override;
    int32_t seek(int64_t offset, int32_t whence) override;
    int32_t eof() override;
    bool hasSnapshotStatus() override;
    int32_t getSnapshotStatus() override;
    bool shouldStopSnapshotAndKeepCBT() override;
    std::pair<int32_t, bool> getIoError() override;
    std::pair<bool, bool> isRangeNeeded(uint64_t offset, uint64_t length) override;
    std::vector<ClusterInterval> getBadIntervals(uint64_t offset, uint64_t length) override;
    int32_t getSectorSize() override;
    int64_t readAt(const iovec* buffers, int count, uint64_t offset) override;

private:
    void closeFile();
    bool isSectorAligned(const iovec* buffers, int count, uint64_t offset) const;
    // Starts reading the needed ranges of the window after [position, position + length) into the page cache.
    void adviseAhead(uint64_t position, uint64_t length);

    int m_fd = -1;
    // A second descriptor of a switchable device, always with direct I/O, for the positioned reads.
    int m_directFd = -1;
    // Where the next read starts; a failed read goes back to it.
    off_t m_position = 0;
    bool m_eof = false;
    bool m_error = false;
    int32_t m_errno = 0;
    // Filtered device reads: direct I/O for the sector-aligned pieces, the page cache for the others.
    bool m_switchable = false;
    bool m_direct = false;
    // Look-ahead of filtered buffered reads: 0 when there is none.
    uint64_t m_aheadBytes = 0;
    // Where the advised area ends, and where the device ends.
    uint64_t m_advisedEnd = 0;
    uint64_t m_size = 0;
    const agentbackuputils::UsedContext* m_usedContext = nullptr;
    const agentbackuputils::CbtContext* m_cbtContext = nullptr;
    const BadClusterContext* m_badClusterContext = nullptr;
    int32_t m_sectorSize = 512;
    std::string m_path;
};
