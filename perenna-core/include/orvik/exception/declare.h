// The macros that declare the exception classes of the kit.
#pragma once

#include <type_traits>
#include <utility>

#include "orvik/exception/exception_base.h"

namespace orvik::exception::detail {

// True for an argument list that is a single object of Base (or derived): that case is the
// converting or copy constructor, not the forwarding one.
template <typename Base, typename... Args> constexpr bool isSingleBaseObject()
{
    if constexpr (sizeof...(Args) == 1) {
        return (std::is_base_of_v<Base, std::remove_cvref_t<Args>> && ...);
    } else {
        return false;
    }
}

} // namespace orvik::exception::detail

// Body shared by every exception class: forwarding, converting, copy and move constructors and
// the class-name statics. A status class passes the statement that fixes its gRPC status.
#define ORVIK_EXCEPTION_CLASS_BODY(Name, Base, AfterConstruction)                                                      \
public:                                                                                                                \
    template <typename... Args>                                                                                        \
    requires(!::orvik::exception::detail::isSingleBaseObject<Base, Args...>() &&                                       \
             std::is_constructible_v<Base, Args&&...>) explicit Name(Args&&... args)                                   \
        : Base(std::forward<Args>(args)...)                                                                            \
    {                                                                                                                  \
        AfterConstruction;                                                                                             \
    }                                                                                                                  \
    Name(const Base& other) : Base(other) {}                                                                           \
    Name(const Name&) = default;                                                                                       \
    Name(Name&&) noexcept = default;                                                                                   \
    Name& operator=(const Name&) = default;                                                                            \
    Name& operator=(Name&&) noexcept = default;                                                                        \
    ~Name() override = default;                                                                                        \
    static std::string GetExceptionName()                                                                              \
    {                                                                                                                  \
        return ::orvik::reflection::GetTypeNameByType<Name>();                                                         \
    }                                                                                                                  \
    inline static const std::string _ExceptionName = GetExceptionName();

#define ORVIK_DECLARE_EXCEPTION(Name, Base)                                                                            \
    class Name : public Base {                                                                                         \
        ORVIK_EXCEPTION_CLASS_BODY(Name, Base, (void)0)                                                                \
    };

#define ORVIK_DECLARE_STATUS_EXCEPTION(Name, Base, Status)                                                             \
    class Name : public Base {                                                                                         \
        ORVIK_EXCEPTION_CLASS_BODY(Name, Base, _setGrpcStatusCode(Status))                                             \
    };
