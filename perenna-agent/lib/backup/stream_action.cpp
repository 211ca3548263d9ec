#include "zelmdedup-agent/backup/stream_action.h"

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/grpc/retry_decorator.h"
#include "zelmdedup-agent/backup/stream_impl.h"
#include "zelmdedup-engine/worker/client.h"

namespace DedupAgent::Backup {

namespace {

constexpr const char* StreamName = "pc_stream";

Stream& use(const StreamPtr& stream)
{
    if (!stream) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "stream is empty");
    }
    return *stream;
}

} // namespace

StreamPtr StreamAction::create(const orvik::Path& rootPath, const orvik::AuthInfo& auth,
                               CryptoKeyStorePtr cryptoKeyStore, StreamOperationMode mode)
{
    return std::make_shared<Stream>(StreamName, rootPath, auth, std::move(cryptoKeyStore), mode);
}

void StreamAction::init(const StreamPtr& stream)
{
    use(stream).init();
}

bool StreamAction::waitInit(const StreamPtr& stream, int64_t timeoutMilli)
{
    const WaitStatus status = use(stream).wait(timeoutMilli);
    if (status.action == WaitStatus::NONE) {
        return true;
    }
    if (status.action == WaitStatus::INIT) {
        return false;
    }
    ORVIK_THROW(orvik::exception::Exception, "Not expected to wait the action [%d]", status.action);
}

void StreamAction::checkpoint(const StreamPtr& stream)
{
    use(stream).checkpoint();
}

std::pair<bool, std::optional<StreamStatistic>> StreamAction::waitCheckpoint(const StreamPtr& stream,
                                                                             int64_t timeoutMilli)
{
    Stream& s = use(stream);
    const WaitStatus status = s.wait(timeoutMilli);
    if ((status.action & (WaitStatus::CLOSE | WaitStatus::CHECK_POINT)) != 0) {
        return {false, std::nullopt};
    }
    return {true, s.getStatistic()};
}

void StreamAction::suspend(const StreamPtr& stream)
{
    use(stream).suspend();
}

StreamProgress StreamAction::getProgress(const StreamPtr& stream)
{
    return use(stream).progress();
}

void StreamAction::changeUploadRate(const StreamPtr& stream, const std::vector<orvik::TimeRate>& timeRates)
{
    use(stream).changeUploadRate(timeRates);
}

pid_t StreamAction::getProcessId(const StreamPtr& stream)
{
    return use(stream).getChildPid();
}

uint8_t StreamAction::getStreamId(const StreamPtr& stream)
{
    return use(stream).id();
}

orvik::Path StreamAction::getRepoStreamPath(const StreamPtr& stream)
{
    return use(stream).getRepoStreamPath();
}

bool StreamAction::givenUpAtStop(const StreamPtr& stream)
{
    return use(stream).givenUpAtStop();
}

void StreamAction::enableTransferAborted()
{
    orvik::Grpc::enableAborted();
    Stream::impl::limitCloseWaits();
}

void StreamAction::boundWorkerWaits() noexcept
{
    Stream::impl::limitCloseWaits();
}

StreamPtr createAndInitStream(const orvik::Path& rootPath, const orvik::AuthInfo& auth,
                              CryptoKeyStorePtr cryptoKeyStore, StreamOperationMode mode)
{
    StreamPtr stream = StreamAction::create(rootPath, auth, std::move(cryptoKeyStore), mode);
    StreamAction::init(stream);
    if (!StreamAction::waitInit(stream, Worker::Client::NoLimit)) {
        ORVIK_THROW(orvik::exception::Exception, "wait is not done but return");
    }
    return stream;
}

} // namespace DedupAgent::Backup
