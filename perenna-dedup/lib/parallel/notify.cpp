#include "zelmdedup-engine/parallel/notify.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "orvik/exception/throw.h"

namespace DedupAgent::Parallel {

void Notify::init(std::shared_ptr<boost::asio::io_context> ioContext, Callback callback)
{
    _ioContext = std::move(ioContext);
    _callback = std::move(callback);
}

void Notify::initExcept(std::shared_ptr<boost::asio::io_context> ioContext, ExceptCallback callback)
{
    _ioContext = std::move(ioContext);
    _callback = std::move(callback);
}

void Notify::send()
{
    if (!_ioContext) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Notify is not init!");
    }
    const Callback* callback = std::get_if<Callback>(&_callback);
    if (callback == nullptr || !*callback) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
    }
    boost::asio::post(*_ioContext, *callback);
}

void Notify::send(std::exception_ptr eptr)
{
    if (!_ioContext) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Notify is not init!");
    }
    const ExceptCallback* callback = std::get_if<ExceptCallback>(&_callback);
    if (callback == nullptr || !*callback) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
    }
    boost::asio::post(*_ioContext, [callback = *callback, eptr] { callback(eptr); });
}

} // namespace DedupAgent::Parallel
