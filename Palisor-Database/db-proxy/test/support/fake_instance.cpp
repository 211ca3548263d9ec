#include "fake_instance.h"

#include <palisor/testing/file_io.h>

#include <json/writer.h>

#include <filesystem>

FakeInstance::FakeInstance(const std::string& status)
    : _oracleHome("ORACLE_HOME", _home.path()), _oracleSid("ORACLE_SID", std::string("ORCL")),
      _state(_home.path(), "ORCL")
{
    std::filesystem::create_directories(_home / "fake-instance");
    std::filesystem::create_directories(dataDir());
    const Json::Value state = palisor::testing::sampleInstanceState(status, dataDir());
    palisor::testing::writeFile(_state.path(), Json::writeString(Json::StreamWriterBuilder(), state));
    palisor::testing::writeFile(pfile(), "*.db_name='ORCL'\n");
}

std::vector<std::string> FakeInstance::executed() const
{
    const Json::Value state = read();
    std::vector<std::string> texts;
    for (const auto& text : state["executed"]) {
        texts.push_back(text.asString());
    }
    return texts;
}
