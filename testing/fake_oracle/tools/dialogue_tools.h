// The fake Oracle home's tools that change the instance outside SQL: nid and srvctl.
#pragma once

namespace palisor::testing::faketools {

// "nid TARGET=sys": asks for SYS's password, checks it against the password file, asks for confirmation, gives the
// mounted database a new DBID and leaves the instance down, as a RESETLOGS open needs. The knob "nid_keeps_dbid"
// makes it answer the same without changing the DBID.
int nid(int argc, char** argv);

// "srvctl config|modify|remove database ..." against the registry "srvctl_registry" of the instance state, keyed by
// the database's unique name (config) or SID (modify, remove).
int srvctl(int argc, char** argv);

} // namespace palisor::testing::faketools
