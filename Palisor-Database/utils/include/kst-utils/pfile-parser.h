// Reads, edits and writes Oracle text parameter files.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

// A text parameter file: "domain.name=value" lines, one parameter per name.
class PFileParser {
public:
    struct Content {
        std::string _domain;
        std::string _val; // as written, quotes included
    };

    // ParseError "Not found pfile, path: %s" when the file cannot be opened.
    void parse(const std::string& path);
    void parseFromString(const std::string& text);
    // Adds the stream's parameters, a later line winning per name. A parameter line the grammar cannot take
    // (a quoted value with blanks) is kept and written back as it was.
    void parseContent(std::istream& in);

    // Typed reads throw ParseError for a value of another form and std::out_of_range for a missing name.
    template <typename T> T read(const std::string& name) const;
    std::string readDomain(const std::string& name) const;
    // An empty domain keeps the parameter's domain, or gives a new one "*".
    template <typename T> void write(const std::string& name, const T& value, const std::string& domain);
    void writeDomain(const std::string& name, const std::string& domain);
    void remove(const std::string& name);

    // The parameters sorted by name, then the lines kept as they were.
    void outputPFile(const std::string& path) const;

private:
    void setValue(const std::string& name, const std::string& value, const std::string& domain);
    void forgetUnparsed(const std::string& name);

    std::map<std::string, Content> m_store;
    std::vector<std::string> m_unparsed;
};
