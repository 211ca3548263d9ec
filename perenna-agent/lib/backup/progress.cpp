#include "zelmdedup-agent/backup/progress.h"

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"

namespace DedupAgent::Backup {

namespace {

constexpr const char* TotalWrittenSize = "total_written_size";
constexpr const char* ChangedBlockSize = "changed_block_size";
constexpr const char* PostDedupedSize = "post_deduped_size";
constexpr const char* CompressedDataSize = "compressed_data_size";
constexpr const char* FilePath = "file_path";
constexpr const char* FilesProgress = "files_progress";
constexpr const char* TransferredSize = "transferred_size";

void assignList(std::list<FileProgress>& to, const std::list<FileProgress>& from)
{
    auto target = to.begin();
    auto source = from.begin();
    for (; target != to.end() && source != from.end(); ++target, ++source) {
        *target = *source;
    }
    to.erase(target, to.end());
    to.insert(to.end(), source, from.end());
}

} // namespace

Progress::Progress(const Json::Value& json)
{
    totalWrittenSize_ = orvik::fmt::get_uint64_member(json, TotalWrittenSize);
    changedBlockSize_ = orvik::fmt::get_uint64_member(json, ChangedBlockSize);
    postDedupedSize_ = orvik::fmt::get_uint64_member(json, PostDedupedSize);
    compressedDataSize_ = orvik::fmt::get_uint64_member(json, CompressedDataSize);
}

Progress& Progress::operator=(const Progress& other)
{
    totalWrittenSize_.store(other.totalWrittenSize_.load());
    changedBlockSize_.store(other.changedBlockSize_.load());
    postDedupedSize_.store(other.postDedupedSize_.load());
    compressedDataSize_.store(other.compressedDataSize_.load());
    return *this;
}

Json::Value Progress::toJson() const
{
    Json::Value json(Json::objectValue);
    json[TotalWrittenSize] = Json::UInt64(getTotalWrittenSize());
    json[ChangedBlockSize] = Json::UInt64(getChangedBlockSize());
    json[PostDedupedSize] = Json::UInt64(getPostDedupedSize());
    json[CompressedDataSize] = Json::UInt64(getCompressedDataSize());
    return json;
}

FileProgress::FileProgress(const Json::Value& json)
    : Progress(json), filePath_(orvik::fmt::get_str_member(json, FilePath))
{}

Json::Value FileProgress::toJson() const
{
    Json::Value json = Progress::toJson();
    json[FilePath] = filePath_.str();
    return json;
}

StreamProgress::StreamProgress(const Json::Value& json) : Progress(json)
{
    transferSize_ = orvik::fmt::get_uint64_member(json, TransferredSize);
    for (const Json::Value& file : orvik::fmt::get_array_member(json, FilesProgress)) {
        filesProgress_.emplace_back(file);
    }
}

StreamProgress::StreamProgress(const StreamProgress& other) : Progress(other)
{
    orvik::threads::MutexLock lock(other.mutex_);
    transferSize_.store(other.transferSize_.load());
    filesProgress_ = other.filesProgress_;
}

StreamProgress& StreamProgress::operator=(const StreamProgress& other)
{
    if (this == &other) {
        return *this;
    }
    Progress::operator=(other);
    // One lock at a time: two records assigned to each other at once cannot deadlock.
    const std::list<FileProgress> files = other.getFilesProgress();
    transferSize_.store(other.transferSize_.load());
    orvik::threads::MutexLock lock(mutex_);
    assignList(filesProgress_, files);
    return *this;
}

void StreamProgress::add(const orvik::Path& filePath)
{
    orvik::threads::MutexLock lock(mutex_);
    filesProgress_.emplace_back(filePath);
}

std::list<FileProgress> StreamProgress::getFilesProgress() const
{
    orvik::threads::MutexLock lock(mutex_);
    return filesProgress_;
}

void StreamProgress::forEachFileProgress(const std::function<void(FileProgress&)>& visit)
{
    orvik::threads::MutexLock lock(mutex_);
    for (FileProgress& file : filesProgress_) {
        visit(file);
    }
}

bool StreamProgress::containFile(const orvik::Path& filePath) const
{
    orvik::threads::MutexLock lock(mutex_);
    for (const FileProgress& file : filesProgress_) {
        if (file.getFilePath() == filePath) {
            return true;
        }
    }
    return false;
}

FileProgress& StreamProgress::manageFileProgress(const orvik::Path& filePath)
{
    orvik::threads::MutexLock lock(mutex_);
    for (auto file = filesProgress_.rbegin(); file != filesProgress_.rend(); ++file) {
        if (file->getFilePath() == filePath) {
            return *file;
        }
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "file [%s] progress is not found", filePath.c_str());
}

bool StreamProgress::isDirty() const
{
    orvik::threads::MutexLock lock(mutex_);
    return getTotalWrittenSize() != 0 || getChangedBlockSize() != 0 || getPostDedupedSize() != 0 ||
           getCompressedDataSize() != 0 || getTransferredSize() != 0 || !filesProgress_.empty();
}

Json::Value StreamProgress::toJson() const
{
    Json::Value json = Progress::toJson();
    Json::Value files(Json::arrayValue);
    {
        orvik::threads::MutexLock lock(mutex_);
        for (const FileProgress& file : filesProgress_) {
            files.append(file.toJson());
        }
    }
    json[FilesProgress] = files;
    json[TransferredSize] = Json::UInt64(getTransferredSize());
    return json;
}

ModuleProfiling::ModuleProfiling(const Json::Value& json)
{
    if (!json.isObject()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "parse json[%s] failed", orvik::fmt::to_string(json).c_str());
    }
    moduleName = orvik::fmt::get_str_member(json, "name");
    utilizeRatio = orvik::fmt::get_float_member(json, "ratio");
    runSpeed = orvik::fmt::get_float_member(json, "speed");
}

Json::Value ModuleProfiling::toJson() const
{
    Json::Value json(Json::objectValue);
    json["name"] = moduleName;
    json["ratio"] = utilizeRatio;
    json["speed"] = runSpeed;
    return json;
}

StreamStatistic::StreamStatistic(const Json::Value& progress, const std::vector<Json::Value>& profilings)
    : progress_(progress)
{
    for (const Json::Value& profiling : profilings) {
        profilings_.emplace_back(profiling);
    }
}

} // namespace DedupAgent::Backup
