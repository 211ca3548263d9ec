// Actions a task runs at a point of its life, stored as JSON: an HTTP request or a local script.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "orvik/path.h"
#include "orvik/util/http_request_sender.h"

namespace orvik {

class Callback {
public:
    virtual ~Callback() = default;
    virtual void execute() const = 0;
    virtual std::string serialize() const = 0;

    // An HTTP request when the form reads as one, else a local script; InvalidArgument when
    // neither fits.
    static std::unique_ptr<Callback> CreateFromJson(const Json::Value& callbackJson);
};

class HttpRequestCallback : public Callback {
public:
    explicit HttpRequestCallback(const HttpRequestInfo& info) : _httpRequestInfo(info) {}

    static std::unique_ptr<HttpRequestCallback> CreateFromJson(const Json::Value& callbackJson);
    // A GET of the loopback version route: nothing to do.
    static Json::Value CreateNoOpJson();

    // Keeps an existing header of that name.
    void appendHeader(const std::string& key, const std::string& value);
    const HttpRequestInfo& getHttpRequestInfo() const { return _httpRequestInfo; }

    // Any answer the sender accepts counts as success.
    void execute() const override;
    std::string serialize() const override { return _httpRequestInfo.serialize(); }

private:
    HttpRequestInfo _httpRequestInfo;
};

class LocalScriptCallback : public Callback {
public:
    static constexpr const char* ScriptPathKeyword = "script_path";

    explicit LocalScriptCallback(const Path& scriptPath) : _scriptPath(scriptPath) {}

    static std::unique_ptr<LocalScriptCallback> CreateFromJson(const Json::Value& callbackJson);

    // Stored and read back, never run: always "not implemented".
    void execute() const override;
    std::string serialize() const override;

private:
    const Path _scriptPath;
};

} // namespace orvik
