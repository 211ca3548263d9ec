// A wake-up across threads: bound once to an event loop and one callback; sending posts the
// callback onto that loop and never runs it in the sender's thread.
#pragma once

#include <json/value.h>

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <memory>

#include "zelmdedup-engine/parallel/exception_preserve.h"

namespace DedupAgent::Parallel {

using notify_cb = boost::function<void()>;
using notify_param_int_cb = boost::function<void(int)>;
using notify_param_json_cb = boost::function<void(const Json::Value&)>;
using notify_param_except_cb = boost::function<void(ExceptionPtr)>;

class Notify {
public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;
    ~Notify();

    // Binds the loop only: the notification then posts what `send(f)` is given.
    void init(boost::asio::io_context* pio);
    void init(boost::asio::io_context* pio, notify_cb f);
    void initIntParam(boost::asio::io_context* pio, notify_param_int_cb f);
    void initJsonParam(boost::asio::io_context* pio, notify_param_json_cb f);
    void initExcept(boost::asio::io_context* pio, notify_param_except_cb f);

    void send();
    void send(notify_cb f);
    // Delivers a copy of `in` as it is now.
    void send(const Json::Value& in);
    void send(ExceptionPtr eptr);

    notify_param_int_cb getIntFunc() const;
    notify_param_except_cb getExceptFunc() const;
    boost::asio::io_context* getIO() const;

private:
    struct impl;
    const impl& _initialised() const;

    std::unique_ptr<impl> _impl;
};

} // namespace DedupAgent::Parallel
