/*
 * Reads Boost text archives from a stream while checking announced lengths against the bytes the
 * message has left. String and collection-count loads share one check that runs before a number is
 * used, so a corrupt length ends in DataCorrupt rather than in a huge allocation. The size given
 * at construction must be the end position of the message in the stream, because it is compared
 * with tellg.
 */
#include "zelmdedup-engine/worker/bounded_text_iarchive.h"

#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>

#include "orvik/exception/throw.h"

namespace DedupAgent::Worker {

BoundedTextIArchive::BoundedTextIArchive(std::istream& in, size_t size) : Base(in, 0), _in(in), _size(size)
{
    init();
}

size_t BoundedTextIArchive::bounded(const char* what, bool separated)
{
    _in >> std::ws;
    // Extracting a negative number into an unsigned type would wrap to a large value instead of
    // failing.
    if (_in.peek() == '-') {
        ORVIK_THROW(orvik::exception::DataCorrupt, "negative %s in message", what);
    }
    size_t value = 0;
    Base::load(value);
    // At end of stream tellg would report -1, so the position is taken as the end, which leaves 0
    // bytes.
    const std::streamoff position = _in.eof() ? static_cast<std::streamoff>(_size) : std::streamoff(_in.tellg());
    const size_t left = position < 0 ? 0 : _size - std::min(_size, static_cast<size_t>(position));
    // With size 100 and position 40, a count may reach 60 but a string 59, as its separator takes
    // a byte.
    const size_t room = separated && left > 0 ? left - 1 : left;
    if (value > room) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "%s[%zu] in message beyond its remaining [%zu] bytes", what, value,
                    room);
    }
    return value;
}

void BoundedTextIArchive::load(std::string& text)
{
    const size_t length = bounded("string length", true);
    _in.get(); // the separator
    text.resize(length);
    if (length > 0) {
        _in.read(text.data(), static_cast<std::streamsize>(length));
    }
    if (!_in) {
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    }
}

void BoundedTextIArchive::load(boost::serialization::collection_size_type& count)
{
    count = boost::serialization::collection_size_type(bounded("collection count", false));
}

} // namespace DedupAgent::Worker

// The members of these Boost templates are defined in the .ipp files included above, so they are
// instantiated here for this archive type.
template class boost::archive::detail::archive_serializer_map<DedupAgent::Worker::BoundedTextIArchive>;
template class boost::archive::basic_text_iarchive<DedupAgent::Worker::BoundedTextIArchive>;
template class boost::archive::text_iarchive_impl<DedupAgent::Worker::BoundedTextIArchive>;
