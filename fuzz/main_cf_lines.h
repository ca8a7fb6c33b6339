// main_cf_lines.h - the non-fatal reading of a parameter file that the
// dict_load and mail_conf targets check the fatal loader against.
#pragma once

#include "fuzz_support.h"
#include "readlline.h"
#include "stringops.h"
#include "vstring.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

// The name = value pairs of the logical lines of data, later lines
// replacing earlier ones; nothing when a line is malformed (which the
// loader rightly treats as fatal).
inline std::optional<std::map<std::string, std::string>> main_cf_lines(const uint8_t *data,
                                                                       size_t size) {
    fuzz_stream in(data, size);
    VSTRING *buf = vstring_alloc(100);
    std::map<std::string, std::string> lines;
    bool ok = true;
    int lineno = 0;

    while (ok && readlline(buf, in.get(), &lineno)) {
        char *name;
        char *value;
        if (split_nameval(vstring_str(buf), &name, &value) != nullptr)
            ok = false;
        else
            lines[name] = value;
    }
    vstring_free(buf);
    if (!ok)
        return std::nullopt;
    return lines;
}
