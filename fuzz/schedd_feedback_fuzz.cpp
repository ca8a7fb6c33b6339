// Fuzzes the parsing of a concurrency feedback setting: any text that a
// main.cf value can hold gives an amount between 0 and 1, never an end of
// the process. Macro references are left to the mail_conf target.
#include "fuzz_support.h"
#include "mail_conf.h"
#include "schedd.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len) {
    std::string value(reinterpret_cast<const char *>(data), len);
    if (value.empty() || value.find_first_of(std::string("$\0", 2)) != std::string::npos)
        return 0;
    mail_conf_update("fz_feedback", value.c_str());
    SCHEDD_FEEDBACK fb;
    schedd_feedback_init(&fb, "fz", "_feedback", "default_feedback", "1");
    if (!(fb.base >= 0 && fb.base <= 1) || fb.hysteresis != 1 ||
        (fb.index != SCHEDD_FEEDBACK_IDX_NONE && fb.index != SCHEDD_FEEDBACK_IDX_WIN))
        abort();
    mail_conf_flush();
    return 0;
}
