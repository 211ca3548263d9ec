/*
 * Turns the stored connection record into the JSON that local callers see, and holds the shared
 * refusal for request members of a wrong type.
 */
#include "service-handlers/info_handlers.h"

Json::Value connectionToJson(const ConnectionInfo& connection)
{
    Json::Value json;
    json["username"] = connection.username;
    json["address"] = "Zelmora Vyre Server";
    json["email"] = connection.email;
    json["account_type"] = connection.account_type;
    json["backup_role"] = connection.backup_role;
    json["dp_name"] = connection.dp_name;
    json["dp_ip"] = connection.dp_ip;
    json["is_auth_fork"] = "0";
    return json;
}

int refuseMemberType(Json::Value& response)
{
    response["error"]["code"] = 4;
    return -1;
}

int ServiceGetConnectionInfoHandler::handle(const Json::Value& /*request*/, Json::Value& response)
{
    ConnectionInfo connection;
    ProxyInfo proxy;
    if (loadConnectionInfo(getConnectionInfoMutex(), connection, proxy) == 0) {
        // Without a loadable record the response gets no "connection" member and the result is
        // still 0, so callers have to test for the member.
        response["connection"] = connectionToJson(connection);
    }
    return 0;
}
