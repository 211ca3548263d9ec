#include "service_query.h"

#include <json/reader.h>
#include <json/writer.h>
#include <syslog.h>

#include <chrono>
#include <memory>

#include "orvik/grpc/log_msg_processor.h"
#include "perenna-client/domain_ipc.h"

namespace {

// A service that has not answered by then is not going to.
constexpr std::chrono::minutes kReplyLimit{10};
constexpr size_t kMaskDepth = 4;

std::string styled(const Json::Value& value)
{
    return Json::writeString(Json::StreamWriterBuilder(), value);
}

} // namespace

std::string loggableJson(const Json::Value& value)
{
    std::set<std::string> secrets = orvik::Grpc::LogMsgProcessor::defaultSensitiveKeys_;
    secrets.insert("connect_key");
    Json::Value copy = value;
    orvik::Grpc::LogMsgProcessor(secrets, kMaskDepth).maskSensitiveFieldsIterative(copy);
    return styled(copy);
}

int query_service(const Json::Value& request, Json::Value& reply)
{
    DomainIpc::IpcClient client;
    int result = -1;
    std::string text;
    if (client.connect(DomainIpc::kCommandSocketPath) != 0) {
        ::syslog(LOG_ERR, "Failed to connect to ksn-doamin.sock\n");
    } else if (client.send(styled(request)) != 0) {
        ::syslog(LOG_ERR, "failed to send ipc [%s]\n", loggableJson(request).c_str());
    } else if (client.recv(text, kReplyLimit) != 0) {
        ::syslog(LOG_ERR, "Failed to reveive \n");
    } else {
        const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        std::string errors;
        if (reader->parse(text.data(), text.data() + text.size(), &reply, &errors)) {
            result = 0;
        } else {
            // The text may carry what the request sent; only its size is told.
            ::syslog(LOG_ERR, "failed to parse ipc response, [%zu bytes]\n", text.size());
        }
    }
    client.close();
    return result;
}
