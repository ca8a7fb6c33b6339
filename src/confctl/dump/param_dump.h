// param_dump.h - prints parameter tables as catalogue rows, one per line:
// kind, name, default text, minimum and maximum, separated by tabs. The
// build runs one small dumper per program over that program's own tables,
// so that the catalogue carries the programs' defaults and limits.
#pragma once

#include "mail_conf.h"

#include <cstdio>

namespace param_dump_detail {

template <typename Table, typename Print> void each(const Table *table, Print print) {
    for (; table->name; table++)
        print(*table);
}

inline void row(const char *kind, const char *name, const char *defval, long min, long max) {
    printf("%s\t%s\t%s\t%ld\t%ld\n", kind, name, defval, min, max);
}

} // namespace param_dump_detail

inline void param_dump(const CONFIG_TIME_TABLE *t) {
    param_dump_detail::each(
        t, [](auto &r) { param_dump_detail::row("time", r.name, r.defval, r.min, r.max); });
}

inline void param_dump(const CONFIG_BOOL_TABLE *t) {
    param_dump_detail::each(
        t, [](auto &r) { param_dump_detail::row("bool", r.name, r.defval ? "yes" : "no", 0, 0); });
}

inline void param_dump(const CONFIG_INT_TABLE *t) {
    param_dump_detail::each(t, [](auto &r) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%d", r.defval);
        param_dump_detail::row("int", r.name, buf, r.min, r.max);
    });
}

inline void param_dump(const CONFIG_LONG_TABLE *t) {
    param_dump_detail::each(t, [](auto &r) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%ld", r.defval);
        param_dump_detail::row("long", r.name, buf, r.min, r.max);
    });
}

inline void param_dump(const CONFIG_STR_TABLE *t) {
    param_dump_detail::each(
        t, [](auto &r) { param_dump_detail::row("str", r.name, r.defval, r.min, r.max); });
}

inline void param_dump(const CONFIG_RAW_TABLE *t) {
    param_dump_detail::each(
        t, [](auto &r) { param_dump_detail::row("raw", r.name, r.defval, r.min, r.max); });
}

inline void param_dump(const CONFIG_NINT_TABLE *t) {
    param_dump_detail::each(
        t, [](auto &r) { param_dump_detail::row("nint", r.name, r.defval, r.min, r.max); });
}

inline void param_dump(const CONFIG_NBOOL_TABLE *t) {
    param_dump_detail::each(
        t, [](auto &r) { param_dump_detail::row("nbool", r.name, r.defval, 0, 0); });
}

// Defaults computed at run time: confctl computes them itself.
inline void param_dump(const CONFIG_STR_FN_TABLE *t) {
    param_dump_detail::each(
        t, [](auto &r) { param_dump_detail::row("computed", r.name, "", r.min, r.max); });
}
