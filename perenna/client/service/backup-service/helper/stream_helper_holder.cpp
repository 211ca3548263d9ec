#include "helper/stream_helper_holder.h"

using orvik::threads::MutexLock;

StreamHelperHolder& StreamHelperHolder::instance()
{
    static StreamHelperHolder holder;
    return holder;
}

std::shared_ptr<Helper::Stream> StreamHelperHolder::acquire(const std::string& mainAccountId,
                                                            const std::string& streamToken,
                                                            const std::string& privateKey,
                                                            const std::string& credentialId)
{
    MutexLock lock(_mutex);
    _stream = Helper::createStreamHelper(mainAccountId, streamToken, privateKey, credentialId);
    _streamToken = streamToken;
    return _stream;
}

std::pair<std::shared_ptr<Helper::Stream>, std::string> StreamHelperHolder::get()
{
    MutexLock lock(_mutex);
    return {_stream, _streamToken};
}

void StreamHelperHolder::reset()
{
    MutexLock lock(_mutex);
    _stream.reset();
    _streamToken.clear();
}
