// A volume's block bitmap with the data blocks of chosen files left out.
#pragma once

#include <agent-backup-utils/platform/bitmap-context.h>
#include <agent-backup-utils/platform/linux/excluded-file.h>

#include <memory>
#include <string>

namespace agentbackuputils {

class FileSystem;

// Every block of a volume except the data blocks of chosen files, one bit per file-system block.
// Keeps the device's reader (and any temporary mount it made) until destroyed.
class ExcludedFileContext : public BitmapContext {
public:
    using Filter = BlockFilter;

    ExcludedFileContext();
    ~ExcludedFileContext();
    ExcludedFileContext(const ExcludedFileContext&) = delete;
    ExcludedFileContext& operator=(const ExcludedFileContext&) = delete;

    // Starts with every block kept. -1 when the device's file system cannot be read: an empty
    // bitmap must not be combined with the used blocks.
    int initialize(const std::string& bdev);
    // Clears the bits of the file's data blocks, after `filter_func` (may be null) edited the list.
    // A file whose blocks cannot be listed is left in; always 0.
    int excludeFile(const std::string& file, Filter filter_func);

private:
    std::unique_ptr<FileSystem> m_fs;
};

} // namespace agentbackuputils
