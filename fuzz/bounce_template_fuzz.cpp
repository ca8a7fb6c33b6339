// Fuzzes the notice template file: the file reader, then the parsing and
// checking of every template it loaded (headers, 8-bit text, the line
// split), as the print mode "dump_templates" does.
//
// The reader stops the program on a malformed line or a bad end marker:
// each input is first checked against the same rules here, with the
// library's non-fatal split_nameval(), and given to the reader only when
// it passes, so a fatal error is a disagreement, a finding. Expansion is
// left out: an undefined $name is fatal by design.
#include "bounce_template.h"
#include "fuzz_support.h"
#include "stringops.h"
#include "vstream.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>

namespace {

bool skipped(const std::string &line) {
    size_t pos = line.find_first_not_of(" \t\r\n\f\v");
    return pos == std::string::npos || line[pos] == '#';
}

// The rules of the reader: name = value lines, "<<" markers that start
// with a letter or digit.
bool reader_accepts(std::string_view input) {
    std::string marker;
    size_t start = 0;
    while (start < input.size()) {
        size_t nl = input.find('\n', start);
        std::string line(input.substr(start, nl == std::string_view::npos ? nl : nl - start));
        start = nl == std::string_view::npos ? input.size() : nl + 1;
        if (line.find('\0') != std::string::npos)
            return false;
        if (!marker.empty()) {
            if (line == marker)
                marker.clear();
            continue;
        }
        if (skipped(line))
            continue;
        char *name;
        char *value;
        if (split_nameval(line.data(), &name, &value) != nullptr)
            return false;
        if (strncmp(value, "<<", 2) == 0) {
            const char *cp = value + 2 + strspn(value + 2, " \t");
            if (!ascii_isalnum(static_cast<unsigned char>(*cp)))
                return false;
            marker = cp;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!reader_accepts(std::string_view(reinterpret_cast<const char *>(data), size)))
        return 0;
    BOUNCE_TEMPLATES *ts = bounce_templates_create();
    fuzz_stream in(data, size);
    bounce_templates_load(in.get(), ts);
    VSTREAM *out = vstream_fopen("/dev/null", O_WRONLY, 0);
    bounce_templates_dump(out, ts);
    vstream_fclose(out);
    bounce_templates_free(ts);
    return 0;
}
