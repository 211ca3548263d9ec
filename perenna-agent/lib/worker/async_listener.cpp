#include "worker/async_listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <utility>

#include "orvik/exception/throw.h"

namespace DedupAgent::Worker {

namespace {

constexpr int ListenBacklog = 128;
// Requests carry credentials and data keys; the peer check of the session comes on top.
constexpr mode_t SocketFileMode = 0600;

} // namespace

AsyncListener::AsyncListener(const std::string& sockfile, std::shared_ptr<boost::asio::io_context> io)
    : _sockfile(sockfile), _acceptor(*io)
{
    if (::unlink(_sockfile.c_str()) != 0) {
        ORVIK_THROW_ERRNO("failed to unlink [%s]", _sockfile.c_str());
    }
    const boost::asio::local::stream_protocol::endpoint endpoint(_sockfile);
    _acceptor.open(endpoint.protocol());
    // bind gives the file the descriptor's mode: no moment with a wider one, and no later lookup of a path that
    // another process may have replaced.
    if (::fchmod(_acceptor.native_handle(), SocketFileMode) != 0) {
        ORVIK_THROW_ERRNO("failed to secure socket file[%s]", _sockfile.c_str());
    }
    _acceptor.bind(endpoint);
    _acceptor.listen(ListenBacklog);
}

AsyncListener::~AsyncListener()
{
    ::unlink(_sockfile.c_str());
    boost::system::error_code ignored;
    _acceptor.close(ignored);
}

void AsyncListener::asyncAccept(boost::asio::local::stream_protocol::socket& socket,
                                std::function<void(const boost::system::error_code&)> handler)
{
    _acceptor.async_accept(socket, std::move(handler));
}

void AsyncListener::cancel()
{
    boost::system::error_code ignored;
    _acceptor.cancel(ignored);
}

} // namespace DedupAgent::Worker
