#pragma once

#include <memory>
#include <optional>
#include <string>

namespace orvik {

class AuthInfo;

// Which features a backup server offers, judged from its service version text. The text's form
// names the server family; each family has its own build threshold per feature. A server whose
// version is unknown or of no known form supports no feature.
class ServiceVersionChecker {
public:
    class CheckStrategy {
    public:
        virtual ~CheckStrategy() = default;
        virtual bool supportSaasDuplicateCopy() const = 0;

        // The strategy of the family whose form the whole text matches; none for no text, an empty
        // text or an unknown form.
        static std::unique_ptr<CheckStrategy> Factory(const std::optional<std::string>& serviceVersion);
    };

    explicit ServiceVersionChecker(const std::optional<std::string>& serviceVersion);
    // Asks the server's greeting; a server without that call supports no feature, any other failure
    // reaches the caller.
    explicit ServiceVersionChecker(const AuthInfo& authInfo);
    ~ServiceVersionChecker();

    bool supportSaasDuplicateCopy() const;

private:
    std::unique_ptr<CheckStrategy> _checkStrategy;
};

} // namespace orvik
