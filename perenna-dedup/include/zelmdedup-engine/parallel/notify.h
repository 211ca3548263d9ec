// A handle through which any thread has a callback run on an I/O context's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <variant>

namespace DedupAgent::Parallel {

class Notify {
public:
    using Callback = std::function<void()>;
    using ExceptCallback = std::function<void(std::exception_ptr)>;

    Notify() = default;

    void init(std::shared_ptr<boost::asio::io_context> ioContext, Callback callback);
    void initExcept(std::shared_ptr<boost::asio::io_context> ioContext, ExceptCallback callback);

    // Post the callback and return at once; InvalidArgument before init or for the other kind.
    void send();
    void send(std::exception_ptr eptr);

private:
    std::shared_ptr<boost::asio::io_context> _ioContext;
    std::variant<std::monostate, Callback, ExceptCallback> _callback;
};

} // namespace DedupAgent::Parallel
