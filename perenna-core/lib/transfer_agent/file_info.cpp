#include "orvik/transfer_agent/file_info.h"

#include <iomanip>
#include <sstream>

#include "orvik/exception/throw.h"

namespace orvik {

void FileInfo::setMtime(const std::string& text, const std::string& format)
{
    std::tm parsed{};
    std::istringstream input(text);
    input >> std::get_time(&parsed, format.c_str());
    if (input.fail() || input.bad()) {
        ORVIK_THROW(exception::InvalidArgument, "std::get_time[%s], format[%s]", text.c_str(), format.c_str());
    }
    parsed.tm_isdst = 0;
    const time_t seconds = ::mktime(&parsed);
    if (seconds == static_cast<time_t>(-1)) {
        ORVIK_THROW_ERRNO("mktime");
    }
    _mtime = seconds;
}

void FileInfo::clear()
{
    _type = NOTYPE;
    _size.reset();
    _mtime.reset();
    _etag.reset();
    _versionId.reset();
    _metadata.clear();
}

std::string FileInfo::_toString(FileInfoType type)
{
    switch (type) {
    case REGULAR:
        return "REGULAR";
    case DIRECTORY:
        return "DIRECTORY";
    default:
        return "NOTYPE";
    }
}

std::ostream& operator<<(std::ostream& out, const FileInfo& info)
{
    out << FileInfo::_toString(info.getType()) << '\t';
    if (const auto mtime = info.getMtime()) {
        std::tm local{};
        const time_t seconds = *mtime;
        ::localtime_r(&seconds, &local);
        char text[64] = {};
        const size_t length = std::strftime(text, sizeof(text), "%F %T %z", &local);
        out.write(text, static_cast<std::streamsize>(length));
    } else {
        out << "nullopt";
    }
    out << '\t';
    if (const auto size = info.getSize()) {
        out << *size;
    } else {
        out << "nullopt";
    }
    out << '\t' << info.getRpath().str() << '\t' << info.getETag().value_or("nullopt") << std::endl;
    return out;
}

} // namespace orvik
