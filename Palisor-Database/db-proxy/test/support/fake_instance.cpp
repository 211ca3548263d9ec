#include "fake_instance.h"

#include <palisor/testing/file_io.h>

#include <json/writer.h>

#include <filesystem>

#include <pwd.h>
#include <unistd.h>

FakeInstance::FakeInstance(const std::string& status)
    : _oracleHome("ORACLE_HOME", _home.path()), _oracleSid("ORACLE_SID", std::string("ORCL")),
      _state(_home.path(), "ORCL")
{
    std::filesystem::create_directories(_home / "fake-instance");
    Json::Value state;
    state["status"] = status;
    state["dba_users"].append(::getpwuid(::geteuid())->pw_name);
    state["accounts"]["system"] = "manager";
    palisor::testing::writeFile(_state.path(), Json::writeString(Json::StreamWriterBuilder(), state));
    palisor::testing::writeFile(pfile(), "*.db_name='ORCL'\n");
}
