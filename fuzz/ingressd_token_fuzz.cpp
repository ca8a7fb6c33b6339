// Fuzzes the SMTP server's command tokenizer with client command lines.
#include "fuzz_support.h"
#include "ingressd_token.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A command line never holds a NUL: the line reader stops there.
    std::string line(reinterpret_cast<const char *>(data), size);
    line.resize(strlen(line.c_str()));
    INGRESSD_TOKEN *argv;
    int argc = ingressd_token(line.data(), &argv);
    size_t total = 0;

    for (int n = 0; n < argc; n++) {
        size_t len = strlen(argv[n].strval);
        // Every token has text, and tokens only ever copy input bytes.
        if (len == 0 || argv[n].strval != vstring_str(argv[n].vstrval))
            abort();
        if (argv[n].tokval != SMTP_TOK_OK && argv[n].tokval != SMTP_TOK_ERROR)
            abort();
        total += len;
    }
    if (total > line.size())
        abort();
    return 0;
}
