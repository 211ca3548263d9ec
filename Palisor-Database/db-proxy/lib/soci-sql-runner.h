#pragma once

#include <db-proxy/oracle/oracle-client.h>

#include <kst-utils/abort-flag.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace dbproxy {

// Receives the next column of the statement's first row; a NULL there fails the statement (nullValueFetched), and a
// statement without rows leaves the variable as it is.
template <typename T> struct Into {
    T& target;
};
template <typename T> Into<T> into(T& target)
{
    return Into<T>{target};
}

// An input value bound to the statement, logged under its name.
template <typename T> struct Use {
    T value;
    std::string name;
};
template <typename T> Use<T> use(T value, std::string name = "")
{
    return Use<T>{std::move(value), std::move(name)};
}

using soci_cb = std::function<void(const oracleclient::Rows&)>;

// The SQL layer's error for a NULL read where the caller allowed none.
[[noreturn]] void nullValueFetched();

// The proxy's only road to SQL: one session, each statement on a worker thread that is broken once the abort flag
// is raised.
class SqlRunner {
public:
    explicit SqlRunner(KSTUtils::abort_t& abort_flag) : m_abort_flag(abort_flag) {}

    void connect(const ipc::AuthInfo& auth, std::string mode);
    void disconnect() { m_sql.reset(); }
    bool isConnected() const { return m_sql != nullptr; }
    std::string createConnString(const ipc::AuthInfo& auth, const std::string& mode) const;
    std::string get_last_query() const { return m_sql ? m_sql->lastQuery() : std::string(); }
    oracleclient::OracleSession* get_backend() const;

    void ExecuteTemplate(const std::function<void()>& log, const std::function<void()>& run);

    template <typename... Containers> void ExecuteSql(const std::string& sql, Containers... containers)
    {
        ExecuteTemplate([&] { logSql(sql, containers...); },
                        [&] {
                            const auto rows = m_sql->execute(sql, binds(containers...));
                            if (!rows.rows.empty()) {
                                [[maybe_unused]] size_t column = 0;
                                (fill(rows.rows.front(), column, containers), ...);
                            }
                        });
    }

    template <typename... Uses> void ExecuteSqlCB(const std::string& sql, soci_cb callback, Uses... uses)
    {
        ExecuteTemplate([&] { logSql(sql, uses...); }, [&] { callback(m_sql->execute(sql, binds(uses...))); });
    }

    // Formats the statement from a printf-style template: texts with "%s", unsigned 64-bit integers with "%llu".
    template <typename... Args> void ExecuteReplaceSql(const std::string& sqlTemplate, Args... args)
    {
        ExecuteTemplate([&] { logReplaceSql(sqlTemplate, args...); },
                        [&] { m_sql->execute(format(sqlTemplate, args...), {}); });
    }

private:
// The statement templates are formats by design: they come from the statement table, never from a request.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    template <typename... Args> static std::string format(const std::string& sqlTemplate, Args... args)
    {
        const int length = std::snprintf(nullptr, 0, sqlTemplate.c_str(), formatArg(args)...);
        if (length < 0) {
            throw agentbackuputils::exception::InternalError("cannot format statement");
        }
        std::string text(static_cast<size_t>(length) + 1, '\0');
        std::snprintf(text.data(), text.size(), sqlTemplate.c_str(), formatArg(args)...);
        text.resize(static_cast<size_t>(length));
        return text;
    }
#pragma GCC diagnostic pop
    static const char* formatArg(const char* text)
    {
        return text;
    }
    static unsigned long long formatArg(uint64_t number)
    {
        return number;
    }

    template <typename... Args> void logReplaceSql(const std::string& sqlTemplate, Args... args)
    {
        std::string text;
        try {
            text = format(sqlTemplate, args...);
        } catch (const agentbackuputils::exception::InternalError&) {
            return;
        }
        if (!text.empty()) {
            AB_LOG_INFO("default_component", "SQL EXEC: [%s]", text.c_str());
        }
    }

    template <typename... Containers> void logSql(const std::string& sql, const Containers&... containers)
    {
        if constexpr (sizeof...(Containers) == 0) {
            AB_LOG_INFO("default_component", "SQL EXEC: [%s]", sql.c_str());
        } else {
            const std::string text = sql + ", args: " + _logArgs(containers...);
            AB_LOG_INFO("default_component", "SQL EXEC: [%s]", text.c_str());
        }
    }
    template <typename First, typename... Rest> static std::string _logArgs(const First& first, const Rest&... rest)
    {
        if constexpr (sizeof...(Rest) == 0) {
            return _logArg(first);
        } else {
            return _logArg(first) + ", " + _logArgs(rest...);
        }
    }
    template <typename T> static std::string _logArg(const Into<T>&)
    {
        return "";
    }
    template <typename T> static std::string _logArg(const Use<T>& use)
    {
        std::ostringstream text;
        text << use.name << " = " << use.value;
        return text.str();
    }

    template <typename... Containers> static std::vector<oracleclient::Field> binds(const Containers&... containers)
    {
        std::vector<oracleclient::Field> values;
        (addBind(values, containers), ...);
        return values;
    }
    template <typename T> static void addBind(std::vector<oracleclient::Field>&, const Into<T>&) {}
    template <typename T> static void addBind(std::vector<oracleclient::Field>& values, const Use<T>& use)
    {
        std::ostringstream text;
        text << use.value;
        values.emplace_back(text.str());
    }

    template <typename T> static void fill(const std::vector<oracleclient::Field>&, size_t&, const Use<T>&) {}
    template <typename T>
    static void fill(const std::vector<oracleclient::Field>& row, size_t& column, const Into<T>& into)
    {
        const size_t index = column++;
        if (index >= row.size()) {
            return;
        }
        if (!row[index]) {
            nullValueFetched();
        }
        if constexpr (std::is_same_v<T, std::string>) {
            into.target = *row[index];
        } else {
            into.target = static_cast<T>(std::stoull(*row[index]));
        }
    }

    std::shared_ptr<oracleclient::OracleSession> m_sql;
    KSTUtils::abort_t& m_abort_flag;
};

} // namespace dbproxy
