// At each start: is this still the machine whose identity (BIOS uuid, MAC addresses, system disk) the device row
// holds? The row is rewritten with the current identity.
#pragma once

class SimilarityChecker {
public:
    // `cleanConnection`: the identity changed while a connection is stored.
    void checkHardwareChange(bool& cleanConnection);
};
