#include "records/resume_info.h"

#include <algorithm>

#include "utils/json_read.h"

void ProgressSize::setCurrent(uint64_t value)
{
    current = value;
    display = std::max(display, resume_size + current);
}

void ProgressSize::checkpoint()
{
    checkpoint_size = current;
}

void ProgressSize::resume()
{
    resume_size += checkpoint_size;
    checkpoint_size = 0;
    current = 0;
}

Json::Value ProgressSize::toJson(const ProgressSize& counter)
{
    Json::Value json;
    json["checkpoint"] = Json::UInt64(counter.checkpoint_size);
    json["current"] = Json::UInt64(counter.current);
    json["display"] = Json::UInt64(counter.display);
    json["resume"] = Json::UInt64(counter.resume_size);
    return json;
}

void ProgressSize::fromJson(ProgressSize& counter, const Json::Value& json)
{
    JsonRead::get(json["checkpoint"], counter.checkpoint_size);
    JsonRead::get(json["current"], counter.current);
    JsonRead::get(json["display"], counter.display);
    JsonRead::get(json["resume"], counter.resume_size);
}

Json::Value ResumeImageInfo::toJson(const ResumeImageInfo& info)
{
    Json::Value json;
    json["checkpoint_number"] = info.checkpoint_number;
    json["open_number"] = info.open_number;
    json["retry_count"] = info.retry_count;
    json["using_dedup_resume"] = info.using_dedup_resume;
    json["has_full_backup"] = info.has_full_backup;
    json["volume_progress_infos"] = Json::Value();
    for (const auto& [volume, progress] : info.volume_progress_infos) {
        json["volume_progress_infos"][volume] = progress;
    }
    json["offset"] = Json::UInt64(info.offset);
    return json;
}

void ResumeImageInfo::fromJson(ResumeImageInfo& info, const Json::Value& json)
{
    JsonRead::get(json["checkpoint_number"], info.checkpoint_number);
    JsonRead::get(json["open_number"], info.open_number);
    JsonRead::get(json["retry_count"], info.retry_count);
    JsonRead::getIfPresent(json, "using_dedup_resume", info.using_dedup_resume);
    JsonRead::getIfPresent(json, "has_full_backup", info.has_full_backup);
    const Json::Value& volumes = json["volume_progress_infos"];
    if (volumes.isObject()) {
        for (const auto& name : volumes.getMemberNames()) {
            JsonRead::get(volumes[name], info.volume_progress_infos[name]);
        }
    }
    JsonRead::get(json["offset"], info.offset);
}

Json::Value ResumeInfo::imageInfoMapToJson(const ResumeInfo& info)
{
    Json::Value json;
    for (const auto& [uuid, image] : info.image_info_map) {
        json[uuid] = ResumeImageInfo::toJson(image);
    }
    return json;
}

void ResumeInfo::imageInfoMapFromJson(ResumeInfo& info, const Json::Value& json)
{
    if (!json.isObject()) {
        return;
    }
    for (const auto& uuid : json.getMemberNames()) {
        ResumeImageInfo::fromJson(info.image_info_map[uuid], json[uuid]);
    }
}

Json::Value ResumeInfo::toJson(const ResumeInfo& info)
{
    Json::Value json;
    json["keep_resume"] = info.keep_resume;
    json["has_full_backup"] = info.has_full_backup;
    json["running_task_id"] = Json::UInt64(info.running_task_id);
    json["total_progress"] = info.total_progress;
    json["image_info_map"] = imageInfoMapToJson(info);
    json["delta_upload"] = ProgressSize::toJson(info.delta_upload);
    json["transfer"] = ProgressSize::toJson(info.transfer);
    json["content"] = info.content;
    return json;
}
