/*
 * Helpers around the actual transfer: they translate curl's result codes, split header text into a
 * map, read the stop flags and offer one convenience call per HTTP method. The calls with a body
 * all go through sendJson, which parses the text into a payload; get takes queries instead. Both
 * build a Request and pass it to send, then return the Response it filled.
 */
#include <json/reader.h>

#include <algorithm>
#include <cctype>

#include "perenna-client/protocol/sender.h"

namespace Vyre::Http {

// Failed certificate checks, time-outs and aborts keep results of their own so that callers can
// tell them apart; every other failure becomes kResultError.
int curlCodeToResult(int curlCode)
{
    switch (curlCode) {
    case CURLE_OK:
        return kResultOk;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return kResultVerifyFailed;
    case CURLE_OPERATION_TIMEDOUT:
        return kResultTimedOut;
    case CURLE_ABORTED_BY_CALLBACK:
        return kResultAborted;
    default:
        return kResultError;
    }
}

// Names are lowercased, so lookups must use lowercase: "Content-Type: text/html" is stored as
// "content-type". When a name occurs twice, the last value wins.
std::map<std::string, std::string> parseHeaderText(const std::string& text)
{
    std::map<std::string, std::string> headers;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            // The last line may lack its line break; it then runs to the end of the text.
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        const size_t colon = line.find(": ");
        // Lines without a colon and a space, such as the status line "HTTP/1.1 200 OK" or the
        // blank line at the end, are skipped.
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            headers[name] = line.substr(colon + 2);
        }
        // Steps over the two characters of the line break. After an unterminated last line this
        // lies beyond the end, which stops the loop.
        start = end + 2;
    }
    return headers;
}

// The flag belongs to someone else and is optional; without one the transfer never counts as
// aborted.
bool Sender::isAborted() const
{
    return _abortFlag != nullptr && _abortFlag->load();
}

bool Sender::hasEnded() const
{
    return _endFlag != nullptr && _endFlag->load();
}

std::shared_ptr<Response> Sender::sendJson(int32_t method, const std::string& baseUrl, const std::string& path,
                                           const std::string& json, const Headers& headers, const Cookies& cookies,
                                           std::string* error)
{
    Request request;
    request.baseUrl = baseUrl;
    request.path = path;
    request.method = method;
    request.headers = headers;
    request.cookies = cookies;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Empty or malformed JSON returns null before anything is sent, and the error text is left
    // untouched.
    if (json.empty() || !reader->parse(json.data(), json.data() + json.size(), &request.payload, &errors)) {
        return nullptr;
    }
    auto response = std::make_shared<Response>();
    // The result code is not passed on, so a non-null response does not prove that the transfer
    // succeeded.
    send(request, *response, error);
    return response;
}

std::shared_ptr<Response> Sender::post(const std::string& baseUrl, const std::string& path, const std::string& json,
                                       const Headers& headers, const Cookies& cookies, std::string* error)
{
    return sendJson(POST, baseUrl, path, json, headers, cookies, error);
}

std::shared_ptr<Response> Sender::del(const std::string& baseUrl, const std::string& path, const std::string& json,
                                      const Headers& headers, const Cookies& cookies, std::string* error)
{
    return sendJson(DELETE, baseUrl, path, json, headers, cookies, error);
}

std::shared_ptr<Response> Sender::patch(const std::string& baseUrl, const std::string& path, const std::string& json,
                                        const Headers& headers, const Cookies& cookies, std::string* error)
{
    return sendJson(PATCH, baseUrl, path, json, headers, cookies, error);
}

std::shared_ptr<Response> Sender::put(const std::string& baseUrl, const std::string& path, const std::string& json,
                                      const Headers& headers, const Cookies& cookies, std::string* error)
{
    return sendJson(PUT, baseUrl, path, json, headers, cookies, error);
}

std::shared_ptr<Response> Sender::get(const std::string& baseUrl, const std::string& path, const Queries& queries,
                                      const Headers& headers, const Cookies& cookies, std::string* error)
{
    // Sets no method and no payload, so both keep the defaults of Request.
    Request request;
    request.baseUrl = baseUrl;
    request.path = path;
    request.queries = queries;
    request.headers = headers;
    request.cookies = cookies;
    auto response = std::make_shared<Response>();
    send(request, *response, error);
    return response;
}

} // namespace Vyre::Http
