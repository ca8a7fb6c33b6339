// main_cf_lines.h - parameter files for the dict_load and mail_conf
// targets: a non-fatal reading of the lines to check the loader against,
// and the loading itself for inputs that the loader must accept.
#pragma once

#include "dict.h"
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

// The lines of data as main_cf_lines() reads them, after dict_load_fp()
// loaded them into the table registered under table_name; nothing (and
// no table) when a line is malformed.
inline std::optional<std::map<std::string, std::string>>
main_cf_load(const char *table_name, const uint8_t *data, size_t size) {
    auto lines = main_cf_lines(data, size);
    if (lines) {
        fuzz_stream in(data, size);
        dict_load_fp(table_name, in.get());
    }
    return lines;
}
