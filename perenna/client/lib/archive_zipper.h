// The zipper on libarchive.
#pragma once

#include "perenna-client/zipper.h"

struct archive;

class ArchiveZipper : public Helper::Zipper {
public:
    int zip(const std::string& outputPath, int format) override;

private:
    // Packs one listed file; false when the archive failed (its error is set).
    static bool packFile(archive* writer, const std::string& path);
};
