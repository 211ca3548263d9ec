// The fake Oracle client as a backend module, for programs that choose their backend from the Oracle home.
#include "palisor/testing/fake_oracle.h"

extern "C" oracleclient::OracleClient* palisor_oracle_backend()
{
    static palisor::testing::FakeOracleClient client;
    return &client;
}
