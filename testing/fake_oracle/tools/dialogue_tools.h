// The fake Oracle home's tools that change the instance or its disks outside SQL: nid, srvctl and renamedg.
#pragma once

namespace palisor::testing::faketools {

// "nid TARGET=sys": asks for SYS's password, checks it against the password file, asks for confirmation, gives the
// mounted database a new DBID and leaves the instance down, as a RESETLOGS open needs. The knob "nid_keeps_dbid"
// makes it answer the same without changing the DBID.
int nid(int argc, char** argv);

// "srvctl config|modify|remove database ..." against the registry "srvctl_registry" of the instance state, keyed by
// the database's unique name (config) or SID (modify, remove).
int srvctl(int argc, char** argv);

// "renamedg phase=two -dgname OLD -newdgname NEW config=FILE verbose=true": for every "disk OLD NEW" line of the
// configuration file, writes NEW as the disk group name into the disk's ASM header and makes the header block fold
// to zero again (its checksum). A disk without the ASM label or of another group is left alone and reported.
int renamedg(int argc, char** argv);

} // namespace palisor::testing::faketools
