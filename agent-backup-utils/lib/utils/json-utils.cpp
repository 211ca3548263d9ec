#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/utils.h>

#include "format.h"
#include "write-all.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace agentbackuputils::JsonUtils {

namespace {

constexpr size_t kErrMsgLimit = 5 * 1024 * 1024;

// One reader and one writer per thread, built on first use.
struct JsonImpl {
    JsonImpl()
    {
        JsonWriterBuilder["indentation"] = "";
        JsonWriterBuilder["commentStyle"] = "None";
        m_writer.reset(JsonWriterBuilder.newStreamWriter());
        m_reader.reset(Json::CharReaderBuilder().newCharReader());
    }

    Json::StreamWriterBuilder JsonWriterBuilder;
    std::unique_ptr<Json::StreamWriter> m_writer;
    std::unique_ptr<Json::CharReader> m_reader;
};

thread_local JsonImpl jsonImpl;

std::unique_ptr<Json::StreamWriter> compactFileWriter()
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

bool parseLine(const std::string& text, Json::Value* out, std::string* error)
{
    std::istringstream in(text);
    return Json::parseFromStream(Json::CharReaderBuilder(), in, out, error);
}

} // namespace

bool FromString(const char* data, size_t length, Json::Value* out, std::string* error)
{
    std::string errors;
    const bool ok = jsonImpl.m_reader->parse(data, data + length, out, &errors);
    if (!ok && error) {
        *error = errors;
    }
    return ok;
}

bool FromString(const std::string& text, Json::Value* out, std::string* error)
{
    return FromString(text.data(), text.size(), out, error);
}

bool FromString(const char* text, Json::Value* out, std::string* error)
{
    return FromString(text, std::strlen(text), out, error);
}

Json::Value FromString(const char* data, size_t length)
{
    Json::Value value;
    FromString(data, length, &value, nullptr);
    return value;
}

Json::Value FromString(const std::string& text)
{
    return FromString(text.data(), text.size());
}

Json::Value FromString(const char* text)
{
    return FromString(text, std::strlen(text));
}

std::string ToString(const Json::Value& value)
{
    std::ostringstream out;
    jsonImpl.m_writer->write(value, &out);
    return out.str();
}

std::vector<Json::Value> ReadJSONFromFile(const std::filesystem::path& path)
{
    std::vector<Json::Value> values;
    std::ifstream in(path);
    if (!in) {
        AB_LOG_ERR("default_component", "Failed to open file for reading: %s", path.c_str());
        return values;
    }
    for (std::string line; std::getline(in, line);) {
        Json::Value value;
        std::string error;
        if (parseLine(line, &value, &error)) {
            values.push_back(std::move(value));
        } else {
            AB_LOG_ERR("default_component", "Failed to parse JSON: %s", error.c_str());
        }
    }
    return values;
}

Json::Value ReadOneJSONFromFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    if (!in) {
        AB_LOG_ERR("default_component", "Failed to open file for reading: %s", path.c_str());
        return Json::Value();
    }
    std::string text;
    for (std::string line; std::getline(in, line);) {
        text += line;
    }
    Json::Value value;
    std::string error;
    if (!parseLine(text, &value, &error)) {
        AB_LOG_ERR("default_component", "Failed to parse JSON: %s", error.c_str());
        return Json::Value();
    }
    return value;
}

void WriteJSONToFile(const std::filesystem::path& path, const std::vector<Json::Value>& values)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        AB_LOG_ERR("default_component", "Failed to open file for writing: %s", path.c_str());
        return;
    }
    const auto writer = compactFileWriter();
    std::ostringstream text;
    for (const auto& value : values) {
        writer->write(value, &text);
        text << '\n';
    }
    const std::string data = text.str();
    detail::writeAll(fd, data.data(), data.size());
    ::close(fd);
}

void ErrMsg(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string message = detail::formatV(fmt, args);
    va_end(args);
    if (message.size() >= kErrMsgLimit) {
        message.resize(kErrMsgLimit - 1);
    }
    AB_LOG_ERR("default_component", "%s", message.c_str());
}

} // namespace agentbackuputils::JsonUtils
