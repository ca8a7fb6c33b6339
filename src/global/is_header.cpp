// is_header.cpp - does a line start a message header?
#include "is_header.h"

ssize_t is_header_buf(const char *str, ssize_t str_len) {
    enum class state { start, name, blanks } where = state::start;
    ssize_t name_len = 0;

    for (const unsigned char *cp = reinterpret_cast<const unsigned char *>(str);; ++cp) {
        if (str_len != -1 && str_len-- <= 0)
            return 0;
        int ch = *cp;
        switch (ch) {
        case ':':
            return where == state::start ? 0 : name_len;
        case ' ':
        case '\t':
            if (where == state::start)
                return 0;
            where = state::blanks;
            break;
        default:
            // Also ends at NUL, a control or a byte of 128 and above.
            if (ch <= ' ' || ch >= 127 || where == state::blanks)
                return 0;
            where = state::name;
            name_len += 1;
            break;
        }
    }
}
