#include <cstdio>

#include "perenna-client/base/pobject.h"

namespace {

void quoted(std::string& out, const std::string& text)
{
    out += '"';
    out += text;
    out += '"';
}

} // namespace

void PObject::write(std::string& out, bool escaped) const
{
    switch (_type) {
    case NullType:
        out += "null";
        break;
    case StringType:
        quoted(out, escaped ? escapeString(payloadAs<std::string>()) : payloadAs<std::string>());
        break;
    case IntegerType:
        out += std::to_string(payloadAs<uint64_t>());
        break;
    case FileRangeType: {
        const FileRange& range = payloadAs<FileRange>();
        out += "{\"offset\": " + std::to_string(range.offset) + ", \"length\": " + std::to_string(range.length) +
               ", \"path\": ";
        quoted(out, range.path);
        out += "}";
        break;
    }
    case HashedFileRangeType: {
        const HashedFileRange& range = payloadAs<HashedFileRange>();
        out += "{\"offset\": " + std::to_string(range.offset) + ", \"length\": " + std::to_string(range.length) +
               ", \"path\": ";
        quoted(out, range.path);
        out += ", \"send_hash\": ";
        quoted(out, range.send_hash);
        out += ", \"recv_hash\": ";
        quoted(out, range.recv_hash);
        out += ", \"hash_algo\": ";
        quoted(out, range.hash_algo);
        out += "}";
        break;
    }
    case BinaryType:
        out += "{\"data_length\": " + std::to_string(payloadAs<Binary>().size()) + ", }";
        break;
    case ObjectType: {
        out += "{";
        const char* separator = "";
        for (const auto& [key, member] : payloadAs<Object>()) {
            out += separator;
            quoted(out, key);
            out += ": ";
            member.write(out, escaped);
            separator = ", ";
        }
        out += "}";
        break;
    }
    case ArrayType: {
        out += "[";
        const char* separator = "";
        for (const PObject& element : payloadAs<Array>()) {
            out += separator;
            element.write(out, escaped);
            separator = ", ";
        }
        out += "]";
        break;
    }
    }
}

std::string PObject::toString() const
{
    std::string out;
    write(out, false);
    return out;
}

std::string PObject::toEscapedString() const
{
    std::string out;
    write(out, true);
    return out;
}

std::string PObject::escapeString(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        switch (ch) {
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (static_cast<unsigned char>(ch) < 0x20) {
                char code[7];
                std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(ch)));
                out += code;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

void PObject::newlineIndent(std::string& out, int level)
{
    out += '\n';
    out.append(static_cast<size_t>(level > 0 ? level : 0) * 4, ' ');
}

std::string PObject::toStyledString() const
{
    const std::string text = toString();
    std::string out = "\n";
    int level = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '"') {
            inString = !inString;
            out += ch;
            continue;
        }
        if (inString) {
            out += ch;
            continue;
        }
        if (ch == ' ') {
            continue;
        }
        if (ch == '}' || ch == ']') {
            newlineIndent(out, --level);
            out += ch;
            continue;
        }
        out += ch;
        if (ch == '{' || ch == '[') {
            if (i + 1 < text.size() && (text[i + 1] == '}' || text[i + 1] == ']')) {
                out += text[++i];
            } else {
                newlineIndent(out, ++level);
            }
        } else if (ch == ',') {
            newlineIndent(out, level);
        } else if (ch == ':') {
            out += ' ';
        }
    }
    return out;
}
