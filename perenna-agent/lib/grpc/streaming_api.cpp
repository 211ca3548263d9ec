#include "zelmdedup-agent/grpc/streaming_api.h"

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <utility>

#include "backup_service.grpc.pb.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/grpc/util.h"
#include "orvik/profiling/interrupt_point.h"

namespace DedupAgent::Grpc {

namespace Saas = DedupEngine::Grpc::Backup::Saas;
namespace V1 = DedupEngine::Grpc::BackupService::V1;

// The client stream of one attempt, with the channel and stub it runs on.
class SyncSaasTablesWriter {
public:
    explicit SyncSaasTablesWriter(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _stub(V1::BackupStreamingRpc::NewStub(_channel))
    {}

    void init(grpc::ClientContext* ctx)
    {
        if (!_writer) {
            _writer = _stub->SyncSaasTables(ctx, &_response);
        }
        if (!_writer) {
            ORVIK_THROW(orvik::exception::Exception, "writer initialized failed");
        }
    }

    // False once the stream is broken.
    bool write(const Saas::SyncSaasTables::Request& request)
    {
        _requireWriter();
        return _writer->Write(request);
    }

    std::pair<grpc::Status, Saas::SyncSaasTables::Response> finish()
    {
        _requireWriter();
        _writer->WritesDone();
        grpc::Status status = _writer->Finish();
        return {std::move(status), _response};
    }

private:
    void _requireWriter() const
    {
        if (!_writer) {
            ORVIK_THROW(orvik::exception::Exception, "writer not initialized");
        }
    }

    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<grpc::ClientWriter<Saas::SyncSaasTables::Request>> _writer;
    std::unique_ptr<V1::BackupStreamingRpc::Stub> _stub;
    Saas::SyncSaasTables::Response _response;
};

StreamingApi::StreamingApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : _auth(orvik::AuthInfo::PrepareBackupApiAuth(auth)), _retryPolicy(std::move(retryPolicy))
{
    grpc_init();
    if (_auth.getAccountId().empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "accountId empty");
    }
}

void StreamingApi::syncSaasTables(SyncSaasTablesGenerators& reqGenerators)
{
    if (reqGenerators.empty()) {
        return;
    }
    const orvik::Grpc::Header header;
    orvik::Grpc::grpcServiceRetryDecorator(
        _auth,
        [this, &reqGenerators](int, grpc::ClientContext* ctx) {
            SyncSaasTablesWriter writer(orvik::Grpc::createChannel(_auth));
            writer.init(ctx);
            bool writable = true;
            for (auto& generator : reqGenerators) {
                if (!writable) {
                    break;
                }
                generator->reset();
                while (std::optional<SyncSaasTables_Request> message = generator->next()) {
                    writable = writer.write(*message);
                    if (!writable) {
                        break;
                    }
                    orvik::Util::InterruptPoint::setInterruptPoint("StreamingSyncSaasTable_WritePause");
                }
            }
            const auto [status, response] = writer.finish();
            orvik::Grpc::checkResponse(*ctx, status);
        },
        _retryPolicy, header);
}

} // namespace DedupAgent::Grpc
