// A Unix stream socket listening at a path on an I/O context, for the worker's control socket and
// each stream session. The path must name an existing file, which the socket replaces; only its
// owner may connect.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <functional>
#include <memory>
#include <string>

namespace DedupAgent::Worker {

class AsyncListener {
public:
    AsyncListener(const std::string& sockfile, std::shared_ptr<boost::asio::io_context> io);
    ~AsyncListener();
    AsyncListener(const AsyncListener&) = delete;
    AsyncListener& operator=(const AsyncListener&) = delete;

    // One accept into the given unopened socket; the handler runs on the listener's loop.
    void asyncAccept(boost::asio::local::stream_protocol::socket& socket,
                     std::function<void(const boost::system::error_code&)> handler);
    // A pending accept ends with operation_aborted.
    void cancel();

private:
    const std::string _sockfile;
    boost::asio::local::stream_protocol::acceptor _acceptor;
};

} // namespace DedupAgent::Worker
