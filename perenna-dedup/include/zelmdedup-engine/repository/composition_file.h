// One composition as a single logical byte stream over its 16 MiB sub-files, one open at a time.
// Local sub-files are opened directly, others through the repository's I/O backend. A writer with
// a committed root copies a sub-file it lacks from there before writing it (copy-on-write).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/composition_format.h"

namespace orvik {
class ScopedFd;
class ScopedIo;
} // namespace orvik

namespace DedupEngine {

class IoHelper;

class CompositionFile {
public:
    // On local storage. Open flags: 0 to read; O_WRONLY|O_CREAT|O_EXCL to append; O_WRONLY to
    // rewrite; O_RDWR to erase. Opens the sub-file that holds `offset`; the caller sets the position.
    CompositionFile(const orvik::Path& comPath, uint8_t streamID, uint64_t sessID, int openFlag, uint64_t offset,
                    const orvik::Path& srcComPath);
    // Read-only through `ioHelper`, on sub-file 0.
    CompositionFile(const orvik::Path& comPath, uint8_t streamID, uint64_t sessID, std::shared_ptr<IoHelper> ioHelper);
    // A second, independent handle on the sub-file `comFile` has open.
    CompositionFile(const CompositionFile& comFile, int openFlag);
    CompositionFile& operator=(const CompositionFile&) = delete;
    ~CompositionFile();

    void _open(uint64_t subID, int openFlag);
    uint64_t getCurOffset() const;
    void setCurOffset(uint64_t offset, int openFlag);
    // Exactly `cbBuf` bytes at the current position, crossing sub-files.
    void read(char* stBuf, size_t cbBuf);
    void write(const char* stBuf, size_t cbBuf, int openFlag);
    // Cuts a composition that ends at `oriOff` back to end at `dstOff`.
    void shrink(uint64_t oriOff, uint64_t dstOff, int openFlag);
    // Releases the storage of [offset, offset + leng) in every sub-file it touches; sizes stay.
    void punchHole(uint64_t offset, uint64_t leng);
    const orvik::ScopedIo& getHeaderFd() const;
    // (position, size) of the open sub-file.
    std::pair<uint64_t, uint64_t> _getEOFOffset() const;
    bool isEOF() const;
    void checkEOF() const;
    // Nothing per file: the agent's commit syncs the whole file system on entering WriteFlush. No
    // server-side commit path exists yet; one must sync (conditionalSyncfs) before its commit point.
    void conditionalFsync() {}

    std::set<uint64_t> getModifiedID() const { return _modID; }
    const orvik::Path& getPath() const;
    uint8_t getStreamID() const { return _streamID; }
    uint64_t getSessID() const { return _sessID; }
    const orvik::Path& getComPath() const { return _comPath; }

private:
    std::unique_ptr<orvik::ScopedIo> _openLocalFile(const orvik::Path& compFilePath, int openFlag);
    void _openCheck() const;
    const orvik::ScopedFd& _localFd() const;

    const orvik::Path _comPath;
    const uint8_t _streamID;
    const uint64_t _sessID;
    const bool _blReadOnly;
    const std::shared_ptr<IoHelper> _ioHelper;
    const orvik::Path _srcComPath;
    uint64_t _subID = 0;
    std::unique_ptr<const orvik::ScopedIo> _pFd;
    std::set<uint64_t> _modID;
    uint64_t _shrinkEndID = UINT64_MAX;
};

} // namespace DedupEngine
