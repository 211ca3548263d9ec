#include "zelmdedup-engine/parallel/notify.h"

#include <boost/asio/post.hpp>

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Parallel {

using orvik::exception::InvalidArgument;

struct Notify::impl {
    boost::asio::io_context* pio;
    notify_cb f;
    notify_param_int_cb f_int;
    notify_param_json_cb f_json;
    notify_param_except_cb f_except;
};

namespace {

template <typename Callback> void requireCallback(const Callback& f)
{
    if (f.empty()) {
        ORVIK_THROW(InvalidArgument, "bad parameter");
    }
}

} // namespace

Notify::Notify() = default;
Notify::~Notify() = default;

void Notify::init(boost::asio::io_context* pio)
{
    if (_impl) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Notify has been init!");
    }
    if (pio == nullptr) {
        ORVIK_THROW(InvalidArgument, "bad parameter");
    }
    _impl = std::make_unique<impl>(impl{pio, {}, {}, {}, {}});
}

void Notify::init(boost::asio::io_context* pio, notify_cb f)
{
    init(pio);
    requireCallback(f);
    _impl->f = std::move(f);
}

void Notify::initIntParam(boost::asio::io_context* pio, notify_param_int_cb f)
{
    init(pio);
    requireCallback(f);
    _impl->f_int = std::move(f);
}

void Notify::initJsonParam(boost::asio::io_context* pio, notify_param_json_cb f)
{
    init(pio);
    requireCallback(f);
    _impl->f_json = std::move(f);
}

void Notify::initExcept(boost::asio::io_context* pio, notify_param_except_cb f)
{
    init(pio);
    requireCallback(f);
    _impl->f_except = std::move(f);
}

const Notify::impl& Notify::_initialised() const
{
    if (!_impl) {
        ORVIK_THROW(InvalidArgument, "Notify is not init!");
    }
    return *_impl;
}

void Notify::send()
{
    const impl& state = _initialised();
    requireCallback(state.f);
    boost::asio::post(*state.pio, state.f);
}

void Notify::send(notify_cb f)
{
    const impl& state = _initialised();
    requireCallback(f);
    boost::asio::post(*state.pio, std::move(f));
}

void Notify::send(const Json::Value& in)
{
    const impl& state = _initialised();
    requireCallback(state.f_json);
    boost::asio::post(*state.pio, [f = state.f_json, value = in] { f(value); });
}

void Notify::send(ExceptionPtr eptr)
{
    const impl& state = _initialised();
    requireCallback(state.f_except);
    boost::asio::post(*state.pio, [f = state.f_except, eptr = std::move(eptr)] { f(eptr); });
}

notify_param_int_cb Notify::getIntFunc() const
{
    return _initialised().f_int;
}

notify_param_except_cb Notify::getExceptFunc() const
{
    return _initialised().f_except;
}

boost::asio::io_context* Notify::getIO() const
{
    return _initialised().pio;
}

} // namespace DedupAgent::Parallel
