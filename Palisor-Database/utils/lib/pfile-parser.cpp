#include <kst-utils/pfile-parser.h>
#include <kst-utils/strings.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace ex = agentbackuputils::exception;

namespace {

bool isQuoted(const std::string& value)
{
    return value.size() >= 2 && value.front() == '\'' && value.back() == '\'';
}

std::string quoted(const std::string& value)
{
    return "'" + value + "'";
}

// The parameter name of a "[domain.]name = value" line.
std::string nameOfLine(const std::string& line)
{
    std::string name = KSTUtils::trim(line.substr(0, line.find('=')), " \t");
    const size_t dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

} // namespace

void PFileParser::parse(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        throw ex::ParseError("Not found pfile, path: %s", path.c_str());
    }
    parseContent(in);
}

void PFileParser::parseFromString(const std::string& text)
{
    std::istringstream in(text);
    parseContent(in);
}

void PFileParser::parseContent(std::istream& in)
{
    try {
        const std::regex lineForm("([^.]+)\\.([^=\\s]+)\\s*=\\s*([^#\\s]+)(?:\\s*#(.*))?");
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#' || line.find('=') == std::string::npos) {
                continue;
            }
            std::smatch match;
            if (!std::regex_match(line, match, lineForm)) {
                // Dropping it would start the database without this parameter.
                AB_LOG_WARNING("default_component", "pfile line kept as written: %s", line.c_str());
                m_unparsed.push_back(line);
                continue;
            }
            m_store[match[2].str()] = Content{match[1].str(), match[3].str()};
        }
    } catch (const std::regex_error& e) {
        throw ex::InternalError("Regex error: %s", e.what());
    }
}

template <> std::string PFileParser::read<std::string>(const std::string& name) const
{
    const std::string& value = m_store.at(name)._val;
    if (!isQuoted(value)) {
        throw ex::ParseError("parse pfile string type failed, key: %s, value: %s", name.c_str(), value.c_str());
    }
    return value.substr(1, value.size() - 2);
}

template <> std::vector<std::string> PFileParser::read<std::vector<std::string>>(const std::string& name) const
{
    const std::string& value = m_store.at(name)._val;
    std::vector<std::string> items = KSTUtils::split(value, ",");
    for (std::string& item : items) {
        if (!isQuoted(item)) {
            throw ex::ParseError("parse pfile vector type failed, key: %s, value: %s", name.c_str(), value.c_str());
        }
        item = item.substr(1, item.size() - 2);
    }
    return items;
}

template <> bool PFileParser::read<bool>(const std::string& name) const
{
    const std::string& value = m_store.at(name)._val;
    if (value == "TRUE" || value == "FALSE") {
        return value == "TRUE";
    }
    throw ex::ParseError("parse pfile boolean type failed, key: %s, value: %s", name.c_str(), value.c_str());
}

template <> uint64_t PFileParser::read<uint64_t>(const std::string& name) const
{
    const std::string& value = m_store.at(name)._val;
    try {
        return std::stoull(value, nullptr, 10);
    } catch (const std::logic_error&) {
        throw ex::ParseError("parse pfile uint64_t type failed, key: %s, value: %s", name.c_str(), value.c_str());
    }
}

std::string PFileParser::readDomain(const std::string& name) const
{
    const auto found = m_store.find(name);
    return found == m_store.end() ? "" : found->second._domain;
}

template <>
void PFileParser::write<std::string>(const std::string& name, const std::string& value, const std::string& domain)
{
    setValue(name, quoted(value), domain);
}

template <>
void PFileParser::write<std::vector<std::string>>(const std::string& name, const std::vector<std::string>& value,
                                                  const std::string& domain)
{
    std::string joined;
    for (const std::string& item : value) {
        joined += (joined.empty() ? "" : ",") + quoted(item);
    }
    setValue(name, joined, domain);
}

template <> void PFileParser::write<bool>(const std::string& name, const bool& value, const std::string& domain)
{
    setValue(name, value ? "TRUE" : "FALSE", domain);
}

template <> void PFileParser::write<uint64_t>(const std::string& name, const uint64_t& value, const std::string& domain)
{
    setValue(name, std::to_string(value), domain);
}

void PFileParser::setValue(const std::string& name, const std::string& value, const std::string& domain)
{
    // A line kept as written would otherwise follow the new value and override it.
    forgetUnparsed(name);
    m_store[name]._val = value;
    writeDomain(name, domain);
}

void PFileParser::writeDomain(const std::string& name, const std::string& domain)
{
    Content& content = m_store[name];
    if (!domain.empty()) {
        content._domain = domain;
    }
    if (content._domain.empty()) {
        content._domain = "*";
    }
}

void PFileParser::remove(const std::string& name)
{
    forgetUnparsed(name);
    m_store.erase(name);
}

void PFileParser::forgetUnparsed(const std::string& name)
{
    std::erase_if(m_unparsed, [&name](const std::string& line) { return nameOfLine(line) == name; });
}

void PFileParser::outputPFile(const std::string& path) const
{
    std::ofstream out(path, std::ios::trunc);
    if (!out) {
        throw ex::InternalError("Cant not open file in path: %s", path.c_str());
    }
    for (const auto& [name, content] : m_store) {
        out << content._domain << "." << name << "=" << content._val << "\n";
    }
    for (const std::string& line : m_unparsed) {
        out << line << "\n";
    }
}
