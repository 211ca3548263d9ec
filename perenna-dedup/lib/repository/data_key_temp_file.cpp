/*
 * Turns the list of key files touched by a write into the files to commit and the moves that bring
 * them from the write directory into the encryption directory. Both methods walk the same contexts
 * and apply the same rule: the .drf file always takes part, the .dky file only when keys were
 * added or updated.
 */
#include "data_key_path.h"
#include "orvik/exception/throw.h"
#include "repository/data_key_writer.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

DataKeyTempFile::DataKeyTempFile(const std::list<DataKeyTmpContext>& ctx) : _keyTmpCtx(ctx) {}

std::list<orvik::Path> DataKeyTempFile::getCommitFile(const orvik::Path& encryptDir,
                                                      const orvik::Path& encryptWriteDir) const
{
    std::list<orvik::Path> files;
    for (const DataKeyTmpContext& ctx : _keyTmpCtx) {
        // A new pair must not meet either of its files in the target directory; a leftover of just
        // one is enough to refuse.
        if (ctx.isCreateNewFile) {
            const orvik::Path keyPath = get_key_path_by_file_id(encryptDir, ctx.fileId);
            if (get_header_path_by_file_id(encryptDir, ctx.fileId).exists() || keyPath.exists()) {
                ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Key file exists[%s]", keyPath.c_str());
            }
        }
        files.push_back(get_header_path_by_file_id(encryptWriteDir, ctx.fileId));
        if (ctx.isAddOrUpdateKey) {
            files.push_back(get_key_path_by_file_id(encryptWriteDir, ctx.fileId));
        }
    }
    return files;
}

void DataKeyTempFile::getFileMoved(const orvik::Path& encryptDir, const orvik::Path& encryptWriteDir,
                                   std::list<FileMoved>& fout) const
{
    for (const DataKeyTmpContext& ctx : _keyTmpCtx) {
        // A file id that already exists has to replace its old files, so only new pairs use
        // SAFE_RENAME.
        const MoveFile::ACTION action = ctx.isCreateNewFile ? MoveFile::SAFE_RENAME : MoveFile::FORCE_RENAME;
        // The prepare call creates the data_key directory if needed, so collecting the moves
        // already changes the disk and requires an absolute `encryptDir`.
        fout.emplace_back(get_header_path_by_file_id(encryptWriteDir, ctx.fileId),
                          prepare_datakey_header_path_by_file_id(encryptDir, ctx.fileId), action);
        if (ctx.isAddOrUpdateKey) {
            fout.emplace_back(get_key_path_by_file_id(encryptWriteDir, ctx.fileId),
                              prepare_datakey_path_by_file_id(encryptDir, ctx.fileId), action);
        }
    }
}

} // namespace DedupEngine
