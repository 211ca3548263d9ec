// One file range whose chunks a stream clones from another file.
#pragma once

#include <boost/serialization/access.hpp>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace DedupAgent::Backup {

struct CloneInfo {
    CloneInfo(uint64_t offset, size_t length) : offset(offset), length(length) {}

    bool operator==(const CloneInfo& other) const = default;
    std::string str() const
    {
        return "CloneInfo:  cloneOffset: " + std::to_string(offset) + ", cloneLength: " + std::to_string(length);
    }

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& offset;
        ar& length;
    }

    uint64_t offset;
    size_t length;
};

} // namespace DedupAgent::Backup

namespace boost::serialization {

// Without a default constructor an element of a container travels with its construction data first.
template <class Archive>
void save_construct_data(Archive& ar, const DedupAgent::Backup::CloneInfo* info, const unsigned int /*version*/)
{
    ar << info->offset;
    ar << info->length;
}

template <class Archive>
void load_construct_data(Archive& ar, DedupAgent::Backup::CloneInfo* info, const unsigned int /*version*/)
{
    uint64_t offset = 0;
    size_t length = 0;
    ar >> offset;
    ar >> length;
    ::new (info) DedupAgent::Backup::CloneInfo(offset, length);
}

} // namespace boost::serialization
