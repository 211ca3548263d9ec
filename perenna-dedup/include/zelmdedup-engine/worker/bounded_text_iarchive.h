// The text archive the worker protocol decodes with. The library's loader sizes the signature,
// every string and every collection from the number written before it, ahead of reading what the
// number describes; this one first compares each such number with the bytes left in the message.
#pragma once

#include <algorithm>
#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <cstddef>
#include <istream>
#include <string>

namespace DedupAgent::Worker {

class BoundedTextIArchive : public boost::archive::text_iarchive_impl<BoundedTextIArchive> {
public:
    // `in` holds `size` bytes, all of one message. DataCorrupt from a load whose length or count
    // exceeds the bytes that follow it, before anything is sized for it.
    BoundedTextIArchive(std::istream& in, size_t size);
    ~BoundedTextIArchive() override = default;

private:
    using Base = boost::archive::text_iarchive_impl<BoundedTextIArchive>;
    friend class boost::archive::detail::interface_iarchive<BoundedTextIArchive>;
    friend class boost::archive::basic_text_iarchive<BoundedTextIArchive>;
    friend class boost::archive::load_access;

    using Base::load;
    void load(std::string& text);
    void load(boost::serialization::collection_size_type& count);

    // The length read, once it is known to fit in `room` of the bytes left.
    size_t bounded(const char* what, bool separated);

    std::istream& _in;
    const size_t _size;
};

} // namespace DedupAgent::Worker

BOOST_SERIALIZATION_REGISTER_ARCHIVE(DedupAgent::Worker::BoundedTextIArchive)
