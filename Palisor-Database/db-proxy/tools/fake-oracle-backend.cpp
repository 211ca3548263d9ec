// A test build has no Oracle client: its proxy talks to the fake instance of testing/ instead.
#include <palisor/testing/fake_oracle.h>

namespace {

[[maybe_unused]] const bool installed = [] {
    oracleclient::installOracleClient(std::make_shared<palisor::testing::FakeOracleClient>());
    return true;
}();

} // namespace
