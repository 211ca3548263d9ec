// The resume record of a running image backup: two byte counters, one record per disk image being uploaded and a
// free-form content object that the backup context maintains.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <unordered_map>

// One byte counter across the attempts of a task.
class ProgressSize {
public:
    // display never decreases while the counter lives.
    void setCurrent(uint64_t value);
    void checkpoint();
    // Moves the checkpointed bytes of the broken attempt into resume; bytes after the checkpoint are dropped.
    void resume();

    static Json::Value toJson(const ProgressSize& counter);
    static void fromJson(ProgressSize& counter, const Json::Value& json);

    uint64_t checkpoint_size = 0;
    uint64_t current = 0;
    uint64_t display = 0;
    uint64_t resume_size = 0;
};

class ResumeImageInfo {
public:
    static Json::Value toJson(const ResumeImageInfo& info);
    // Updates the record: the flags only when present, volume entries merged by name.
    static void fromJson(ResumeImageInfo& info, const Json::Value& json);

    int32_t checkpoint_number = 0;
    int32_t open_number = 0;
    int32_t retry_count = 0;
    std::unordered_map<std::string, double> volume_progress_infos;
    uint64_t offset = 0;
    bool using_dedup_resume = false;
    bool has_full_backup = false;
};

class ResumeInfo {
public:
    static Json::Value imageInfoMapToJson(const ResumeInfo& info);
    // Merges into the map: images that the JSON does not name stay.
    static void imageInfoMapFromJson(ResumeInfo& info, const Json::Value& json);
    static Json::Value toJson(const ResumeInfo& info);

    bool keep_resume = true;
    bool has_full_backup = false;
    uint64_t running_task_id = 0;
    Json::Value content;
    double total_progress = 0;
    // Keyed by the object uuid part of the image name.
    std::unordered_map<std::string, ResumeImageInfo> image_info_map;
    ProgressSize delta_upload;
    ProgressSize transfer;
};
