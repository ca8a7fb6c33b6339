// ingressd_hide - client lines as they may be logged or recorded.
#include "ingressd_hide.h"

#include "stringops.h"
#include "vstring.h"

namespace {

// Every byte at which the command tokenizer splits words: a secret after
// a vertical tab is a word of its own there, and must be one here.
bool is_blank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

const char *skip_blanks(const char *cp) {
    while (is_blank(*cp))
        cp++;
    return cp;
}

const char *skip_word(const char *cp) {
    while (*cp && !is_blank(*cp))
        cp++;
    return cp;
}

// The AUTH verb as a word of its own at the start of the line.
bool is_auth_line(const char *line) {
    line = skip_blanks(line);
    return fix_strncasecmp(line, "AUTH", 4) == 0 && (line[4] == 0 || is_blank(line[4]));
}

} // namespace

const char *ingressd_hide_secrets(const char *line, int hidden) {
    static VSTRING *safe;

    if (hidden)
        return "(hidden)";
    if (!is_auth_line(line))
        return line;
    // Keep the verb and the mechanism name, hide what follows them.
    const char *end = skip_word(skip_blanks(skip_word(skip_blanks(line))));
    if (*skip_blanks(end) == 0)
        return line;
    if (safe == nullptr)
        safe = vstring_alloc(100);
    vstring_strncpy(safe, line, end - line);
    vstring_strcat(safe, " (hidden)");
    return vstring_str(safe);
}
