#pragma once

#include <ctime>
#include <string>

namespace orvik {

// A point in time with its local calendar breakdown. Calendar parts are checked strictly:
// a part that mktime would normalise (Feb 30, hour 24, ...) is rejected with InvalidArgument.
class Datetime {
public:
    // The epoch.
    Datetime();
    explicit Datetime(std::time_t time);
    // Full year, month 1-12, day 1-31, hour 0-23, minute 0-59, second 0-59, as local standard time.
    Datetime(int year, int month, int day, int hour, int minute, int second);

    static Datetime GetCurrentDatetime();
    static Datetime Strptime(const std::string& datetimeStr, const std::string& format);

    std::string strftime(const std::string& format) const;

    bool operator==(const Datetime& other) const { return _time == other._time; }
    bool operator<(const Datetime& other) const { return _time < other._time; }
    bool operator>(const Datetime& other) const { return _time > other._time; }

    std::time_t getTime() const { return _time; }
    int getYear() const { return _tm.tm_year + 1900; }
    int getMonth() const { return _tm.tm_mon + 1; }
    int getDay() const { return _tm.tm_mday; }
    int getHour() const { return _tm.tm_hour; }
    int getMinute() const { return _tm.tm_min; }
    int getSecond() const { return _tm.tm_sec; }

private:
    void _parseTime();
    static void _validateParams(int year, int month, int day, int hour, int minute, int second);

    std::time_t _time = 0;
    std::tm _tm{};
};

} // namespace orvik
