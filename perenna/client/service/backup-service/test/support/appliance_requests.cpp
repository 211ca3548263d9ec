#include "appliance_requests.h"

#include <curl/curl.h>

#include <memory>

#include "records/json_text.h"

namespace service_test {

namespace {

size_t collect(char* data, size_t size, size_t count, void* into)
{
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

} // namespace

ApplianceAnswer askAppliance(const ApplianceProgram& appliance, const std::string& method, const std::string& path,
                             const Json::Value& body)
{
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string url = appliance.address("management") + path;
    const std::string ca = appliance.address("management-ca");
    const std::string sent = body.isNull() ? "" : jsonToString(body);
    std::string received;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    if (!body.isNull()) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, sent.c_str());
    }
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &received);
    ApplianceAnswer answer;
    if (curl_easy_perform(curl.get()) == CURLE_OK) {
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
        answer.body = parseJson(received);
    }
    curl_slist_free_all(headers);
    return answer;
}

std::vector<std::string> offeredBases(const ApplianceProgram& appliance)
{
    std::vector<std::string> paths;
    const Json::Value bases = askAppliance(appliance, "GET", "/agent-backup/v1/backup/base-object").body["data"];
    for (const Json::Value& base : bases["base_objects"]) {
        paths.push_back(base["object_uuid"].asString());
    }
    return paths;
}

} // namespace service_test
