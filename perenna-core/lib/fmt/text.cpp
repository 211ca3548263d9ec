#include "orvik/fmt/text.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "orvik/exception/throw.h"
#include "orvik/util/sprintf.h"

namespace orvik::fmt {

namespace {

constexpr const char* kOpen = "{{";
constexpr const char* kClose = "}}";

template <typename Number> std::string joinNumbers(const Number& values, const std::string& sep)
{
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (const auto value : values) {
        texts.push_back(orvik::util::sprintf("%d", static_cast<int>(value)));
    }
    return join(texts, sep);
}

} // namespace

std::string format(const std::string& src_string, const std::function<std::string(const std::string&)>& getter)
{
    constexpr auto npos = std::string::npos;
    std::string result;
    size_t copyFrom = 0;
    size_t left_pos = src_string.find(kOpen);
    size_t left_next_pos = left_pos == npos ? npos : src_string.find(kOpen, left_pos + 1);
    size_t right_pos = left_pos == npos ? npos : src_string.find(kClose, left_pos + 2);
    while (left_pos != npos && right_pos != npos) {
        if (left_next_pos != npos && left_next_pos < right_pos) {
            left_pos = left_next_pos;
            left_next_pos = src_string.find(kOpen, left_next_pos + 1);
            continue;
        }
        result.append(src_string, copyFrom, left_pos - copyFrom);
        result += getter(src_string.substr(left_pos + 2, right_pos - left_pos - 2));
        copyFrom = right_pos + 2;
        left_pos = src_string.find(kOpen, copyFrom);
        left_next_pos = left_pos == npos ? npos : src_string.find(kOpen, left_pos + 1);
        right_pos = left_pos == npos ? npos : src_string.find(kClose, left_pos + 2);
    }
    result.append(src_string, copyFrom);
    return result;
}

std::string join(const std::vector<std::string>& values, const std::string& sep)
{
    if (values.empty()) {
        return {};
    }
    size_t length = 0;
    for (const auto& value : values) {
        length += value.size() + sep.size();
    }
    std::string result;
    result.reserve(length);
    result += values.front();
    for (size_t i = 1; i < values.size(); ++i) {
        result += sep;
        result += values[i];
    }
    return result;
}

std::string join(const std::vector<int>& values, const std::string& sep)
{
    return joinNumbers(values, sep);
}

std::string join(const std::set<uint8_t>& values, const std::string& sep)
{
    return joinNumbers(values, sep);
}

std::string replace(const std::string& value, const std::string& from, const std::string& to, bool all)
{
    if (from.empty()) {
        return value;
    }
    std::string result = value;
    size_t pos = 0;
    while ((pos = result.find(from, pos)) != std::string::npos) {
        result.replace(pos, from.size(), to);
        pos += to.size();
        if (!all) {
            break;
        }
    }
    return result;
}

std::string rtrim(const std::string& src, const std::string& chars)
{
    const size_t last = src.find_last_not_of(chars);
    return last == std::string::npos ? std::string() : src.substr(0, last + 1);
}

std::string ltrim(const std::string& src, const std::string& chars)
{
    const size_t first = src.find_first_not_of(chars);
    return first == std::string::npos ? std::string() : src.substr(first);
}

bool isBinary(const std::string& str)
{
    for (const char c : str) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            return true;
        }
    }
    return false;
}

std::optional<uint64_t> tryToUint64(const std::string& in)
{
    const char* begin = in.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE || end != begin + in.size()) {
        return std::nullopt;
    }
    return value;
}

uint64_t to_uint64(const std::string& in)
{
    try {
        size_t consumed = 0;
        const uint64_t value = std::stoull(in, &consumed, 10);
        if (consumed != in.size()) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "parse input[%s] partially success", in.c_str());
        }
        return value;
    } catch (const std::exception& e) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "parse input[%s] fail: %s", in.c_str(), e.what());
    }
}

int to_int(const std::string& in)
{
    try {
        size_t consumed = 0;
        const int value = std::stoi(in, &consumed, 10);
        if (consumed != in.size()) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "parse input[%s] partially success", in.c_str());
        }
        return value;
    } catch (const std::exception& e) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "parse input fail: %s", e.what());
    }
}

bool to_bool(const std::string& boolString)
{
    const std::string lowered = boost::algorithm::to_lower_copy(boolString);
    if (lowered == "true") {
        return true;
    }
    if (lowered == "false") {
        return false;
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "invalid bool string[%s]", boolString.c_str());
}

std::string to_converted_size(uint64_t size, int precision)
{
    static constexpr const char* kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    constexpr size_t kLastUnit = std::size(kUnits) - 1;
    size_t unit = 0;
    // 1024^(unit+1) overflows 64 bits at the last unit, so compare by shifting the size instead.
    while (unit < kLastUnit && (size >> (10 * (unit + 1))) != 0) {
        ++unit;
    }
    const double scaled = static_cast<double>(size) / static_cast<double>(uint64_t{1} << (10 * unit));
    std::ostringstream out;
    out << std::fixed << std::setprecision(precision) << scaled << ' ' << kUnits[unit];
    return out.str();
}

std::pair<std::string, std::string> splitpair(const std::string& value, const std::string& sep)
{
    const size_t pos = value.find(sep);
    if (pos == std::string::npos) {
        ORVIK_THROW(orvik::exception::NotFound, "delimiter not found. sep=[%s]", sep.c_str());
    }
    return {value.substr(0, pos), value.substr(pos + sep.size())};
}

std::vector<std::string> split(const std::string& value, const std::string& delims, bool compress)
{
    std::vector<std::string> tokens;
    boost::algorithm::split(tokens, value, boost::algorithm::is_any_of(delims),
                            compress ? boost::algorithm::token_compress_on : boost::algorithm::token_compress_off);
    return tokens;
}

} // namespace orvik::fmt
