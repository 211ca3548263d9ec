/*
 * Builds the daily bandwidth schedule of a backup from two JSON settings. getTimeRates loads the
 * policy and the local setting, each replaced by a default when missing or malformed;
 * configToTimeRates turns each into steps of a start minute and a rate, and mergeTimeRates
 * combines them. A step holds until the start of the next one, and the last until midnight.
 */
#include "utility/rate_limiter.h"

#include <set>
#include <stdexcept>

#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/kv_service.h"
#include "queues/backup_restore_event_list.h"
#include "records/backup_plan.h"
#include "records/json_text.h"
#include "state/backup_data_manager.h"

namespace RateLimiter {

namespace {

constexpr const char* kComponent = "default_component";
constexpr const char* kBandwidthKey = "bandwidth";
constexpr int kMinutesPerDay = 1440;
constexpr int64_t kUnlimited = orvik::RateLimiter::UNLIMIT_RATE;
// Type 0 means no limit, so the rate and the hours given here have no effect until the type
// becomes 1.
constexpr const char* kDefaultLocalConfig =
    R"({"bandwidth_end_time":"23:00","bandwidth_limit_range":true,"bandwidth_rate":20,)"
    R"("bandwidth_start_time":"07:00","bandwidth_type":0})";

// A missing member or one of another type reads as 0, false or the empty text.
int64_t integerMember(const Json::Value& config, const char* key)
{
    // The const lookup yields null for a missing member and inserts nothing; the type check keeps
    // asInt64 from throwing.
    const Json::Value& v = config[key];
    return v.isInt64() ? v.asInt64() : 0;
}
bool flagMember(const Json::Value& config, const char* key)
{
    const Json::Value& v = config[key];
    return v.isBool() ? v.asBool() : false;
}
std::string textMember(const Json::Value& config, const char* key)
{
    const Json::Value& v = config[key];
    return v.isString() ? v.asString() : std::string();
}

bool hasBandwidthType(const Json::Value& config)
{
    return config.isObject() && config.isMember("bandwidth_type");
}

// Megabits per second to bytes per second, in 64 bits so that fast links stay positive.
int64_t byteRate(int64_t megabits)
{
    // For example, 20 megabits become 2500000 bytes per second.
    return static_cast<int64_t>(static_cast<double>(megabits) * 1000000.0 / 8);
}

// Unlimited is above every limit; on a tie the first wins.
int64_t lower(int64_t first, int64_t second)
{
    // kUnlimited is a marker and not an amount, so it is sorted out before the numbers are
    // compared.
    if (second == kUnlimited) {
        return first;
    }
    if (first == kUnlimited) {
        return second;
    }
    return second < first ? second : first;
}

} // namespace

// Reads the digits around the third character. "07:30" gives 450, "24:00" wraps to 0, and "-1:00"
// gives -60, which is moved up to 1380.
int parseMinuteOfDay(const std::string& text)
{
    if (text.size() != 5) {
        return 0;
    }
    try {
        const int hours = std::stoi(text.substr(0, 2));
        const int minutes = std::stoi(text.substr(3, 2));
        const int minute = (hours * 60 + minutes) % kMinutesPerDay;
        return minute < 0 ? minute + kMinutesPerDay : minute;
    } catch (const std::exception&) {
        return 0;
    }
}

// Only type 1 limits anything. The steps come out in ascending order and begin at minute 0, which
// mergeTimeRates relies on.
std::vector<orvik::TimeRate> configToTimeRates(const Json::Value& config)
{
    if (!config.isObject() || integerMember(config, "bandwidth_type") != 1) {
        return {{0, kUnlimited}};
    }
    const int64_t rate = byteRate(integerMember(config, "bandwidth_rate"));
    if (!flagMember(config, "bandwidth_limit_range")) {
        return {{0, rate}};
    }
    const int start = parseMinuteOfDay(textMember(config, "bandwidth_start_time"));
    const int end = parseMinuteOfDay(textMember(config, "bandwidth_end_time"));
    if (start == end) {
        return {{0, kUnlimited}};
    }
    // The set sorts the points and drops duplicates, so a window that starts or ends at midnight
    // gives no second step at 0.
    const std::set<int> points{0, start, end};
    // Tells whether midnight lies in the limited window; each later point then flips the state.
    // 07:00 to 23:00 gives unlimited at 0, the rate at 420 and unlimited at 1380; 23:00 to 07:00
    // gives the rate at 0, unlimited at 420 and the rate at 1380.
    bool inside = start == 0 || (end != 0 && end < start);
    std::vector<orvik::TimeRate> rates;
    for (const int point : points) {
        rates.emplace_back(point, inside ? rate : kUnlimited);
        inside = !inside;
    }
    return rates;
}

// Walks both lists by start minute, keeping the rate in force on each side. A policy of 2500000
// from 420 to 1380 and a constant local 5000000 merge to 5000000 at 0, 2500000 at 420 and 5000000
// at 1380.
std::vector<orvik::TimeRate> mergeTimeRates(const Json::Value& policy, const Json::Value& local)
{
    const std::vector<orvik::TimeRate> lists[2] = {configToTimeRates(policy), configToTimeRates(local)};
    size_t cursors[2] = {0, 0};
    int64_t current[2] = {kUnlimited, kUnlimited};
    std::vector<orvik::TimeRate> result;
    while (cursors[0] < lists[0].size() || cursors[1] < lists[1].size()) {
        int next = kMinutesPerDay;
        for (int i = 0; i < 2; ++i) {
            if (cursors[i] < lists[i].size() && lists[i][cursors[i]].start < next) {
                next = lists[i][cursors[i]].start;
            }
        }
        // Both lists advance when they share a start, so that minute yields a single step.
        for (int i = 0; i < 2; ++i) {
            if (cursors[i] < lists[i].size() && lists[i][cursors[i]].start == next) {
                current[i] = lists[i][cursors[i]].rate;
                ++cursors[i];
            }
        }
        const int64_t rate = lower(current[0], current[1]);
        // A step is added only where the merged rate changes.
        if (result.empty() || result.back().rate != rate) {
            result.emplace_back(next, rate);
        }
    }
    return result;
}

Json::Value getPolicyBandwidthConfig()
{
    std::string text;
    BackupRestoreEvent event;
    BackupPlan plan;
    // The event's plan takes precedence; even when its bandwidth text is empty, the plan of
    // BackupDataManager is not consulted.
    if (BackupRestoreEventList::getInstance().peekNextEvent(event)) {
        text = event.plan.bandwidth;
    } else if (BackupDataManager::getInstance().getBackupPlan(plan) == 0) {
        text = plan.bandwidth;
    }
    Json::Value none(Json::objectValue);
    none["bandwidth_type"] = 0;
    if (text.empty()) {
        return none;
    }
    const Json::Value config = parseJson(text);
    // Also catches text that does not parse, since parseJson returns null for it.
    if (!hasBandwidthType(config)) {
        PERENNA_LOG_INFO(kComponent, "found error when parsing bandwidth config '%s'", text.c_str());
        return none;
    }
    return config;
}

Json::Value getLocalBandwidthConfig()
{
    std::string text;
    if (Cache::KVService::getInstance().get(kBandwidthKey, text) != 0 || text.empty()) {
        text = kDefaultLocalConfig;
    }
    const Json::Value config = parseJson(text);
    if (!hasBandwidthType(config)) {
        PERENNA_LOG_INFO(kComponent, "found error when parsing bandwidth config '%s'", text.c_str());
        return parseJson(kDefaultLocalConfig);
    }
    return config;
}

// The shape is checked on reading, in getLocalBandwidthConfig.
void setLocalBandwidthConfig(const Json::Value& config)
{
    Cache::KVService::getInstance().set(kBandwidthKey, jsonToString(config));
}

std::vector<orvik::TimeRate> getTimeRates()
{
    const Json::Value local = getLocalBandwidthConfig();
    const Json::Value policy = getPolicyBandwidthConfig();
    return mergeTimeRates(policy, local);
}

} // namespace RateLimiter
