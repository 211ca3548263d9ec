#include "util/date_time.h"

#include <iomanip>
#include <sstream>

#include "orvik/exception/throw.h"

namespace orvik {

namespace {

std::tm calendarParts(int year, int month, int day, int hour, int minute, int second)
{
    std::tm parts{};
    parts.tm_sec = second;
    parts.tm_min = minute;
    parts.tm_hour = hour;
    parts.tm_mday = day;
    parts.tm_mon = month - 1;
    parts.tm_year = year - 1900;
    return parts;
}

} // namespace

Datetime::Datetime() : Datetime(std::time_t{0}) {}

Datetime::Datetime(std::time_t time) : _time(time)
{
    _parseTime();
}

Datetime::Datetime(int year, int month, int day, int hour, int minute, int second)
{
    _validateParams(year, month, day, hour, minute, second);
    _tm = calendarParts(year, month, day, hour, minute, second);
    _time = std::mktime(&_tm);
    _parseTime();
}

Datetime Datetime::GetCurrentDatetime()
{
    return Datetime(std::time(nullptr));
}

Datetime Datetime::Strptime(const std::string& datetimeStr, const std::string& format)
{
    std::tm parts{};
    std::istringstream in(datetimeStr);
    in >> std::get_time(&parts, format.c_str());
    if (in.fail() || in.bad()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid datetime string [%s]", datetimeStr.c_str());
    }
    return Datetime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string Datetime::strftime(const std::string& format) const
{
    std::ostringstream out;
    out << std::put_time(&_tm, format.c_str());
    return out.str();
}

void Datetime::_parseTime()
{
    if (::localtime_r(&_time, &_tm) == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Failed to parse time from std::time_t [%ld]",
                    static_cast<long>(_time));
    }
}

void Datetime::_validateParams(int year, int month, int day, int hour, int minute, int second)
{
    const std::tm requested = calendarParts(year, month, day, hour, minute, second);
    std::tm normalised = requested;
    const bool unchanged = std::mktime(&normalised) != -1 && normalised.tm_sec == requested.tm_sec &&
                           normalised.tm_min == requested.tm_min && normalised.tm_hour == requested.tm_hour &&
                           normalised.tm_mday == requested.tm_mday && normalised.tm_mon == requested.tm_mon &&
                           normalised.tm_year == requested.tm_year;
    if (!unchanged) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid datetime [%d-%d-%d %d:%d:%d]", year, month, day, hour,
                    minute, second);
    }
}

} // namespace orvik
