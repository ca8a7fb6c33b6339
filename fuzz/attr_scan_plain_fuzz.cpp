// Fuzzes attr_scan_plain(): attribute lists in the plain form, as an outside server may send them.
#include "attr_scan_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return attr_scan_fuzz::run(attr_scan_plain, data, size);
}
