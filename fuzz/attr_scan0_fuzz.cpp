// Fuzzes attr_scan0(): attribute lists in the NUL form, as a peer may send them.
#include "attr_scan_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return attr_scan_fuzz::run(attr_scan0, data, size);
}
