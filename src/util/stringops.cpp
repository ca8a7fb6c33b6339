// stringops.cpp - small in-place string helpers.
#include "stringops.h"

#include "mymalloc.h"

#include <climits>
#include <cstdarg>
#include <cstring>

namespace {

// An empty string yields 0, so a result of 1 promises at least one byte, all of them accepted by
// pred.
template <typename Pred> int all_bytes(const char *string, Pred pred) {
    if (*string == 0)
        return 0;
    for (const unsigned char *cp = reinterpret_cast<const unsigned char *>(string); *cp; cp++)
        if (!pred(*cp))
            return 0;
    return 1;
}

// fn does not see the terminator. A result of 0 from fn would end the string early for its
// readers.
template <typename Fn> char *map_bytes(char *string, Fn fn) {
    for (unsigned char *cp = reinterpret_cast<unsigned char *>(string); *cp; cp++)
        *cp = static_cast<unsigned char>(fn(*cp));
    return string;
}

char *skip_space(char *cp) {
    while (ascii_isspace(static_cast<unsigned char>(*cp)))
        cp++;
    return cp;
}

} // namespace

int alldig(const char *string) {
    return all_bytes(string, [](int ch) { return ascii_isdigit(ch); });
}

int allprint(const char *string) {
    return all_bytes(string, [](int ch) { return ascii_isprint(ch); });
}

int allspace(const char *string) {
    return all_bytes(string, [](int ch) { return ascii_isspace(ch); });
}

int allascii(const char *string) {
    // This relies on all_bytes() passing 0..255: as a negative char, 0xe9 would pass the test.
    return all_bytes(string, [](int ch) { return ch < 128; });
}

char *lowercase(char *string) {
    return map_bytes(string, ascii_tolower);
}

char *uppercase(char *string) {
    return map_bytes(string, ascii_toupper);
}

char *printable(char *string, int replacement) {
    return map_bytes(string, [=](int ch) { return ascii_isprint(ch) ? ch : replacement; });
}

char *neuter(char *string, const char *bad, int replacement) {
    // ch is not 0 here, so strchr() cannot match the terminator of bad.
    return map_bytes(string, [=](int ch) { return strchr(bad, ch) ? replacement : ch; });
}

// Bytes pair up by position, so replacement must be at least as long as original: with "/." and
// "_-", '.' is found at index 1 and becomes '-'.
char *translit(char *string, const char *original, const char *replacement) {
    return map_bytes(string, [=](int ch) {
        const char *hit = strchr(original, ch);
        return hit ? static_cast<int>(static_cast<unsigned char>(replacement[hit - original])) : ch;
    });
}

// Only finds the end and writes nothing; the caller stores a NUL there to cut the string. With len
// of 0 or less the string must be NUL-terminated.
char *trimblanks(char *string, ssize_t len) {
    char *end = len > 0 ? string + len : string + strlen(string);

    while (end > string && ascii_isspace(static_cast<unsigned char>(end[-1])))
        end--;
    return end;
}

// Without a delimiter the string stays whole and the result is null, which differs from the empty
// string returned for "user@".
char *split_at(char *string, int delim) {
    char *cp = strchr(string, delim);

    if (cp)
        *cp++ = 0;
    return cp;
}

char *split_at_right(char *string, int delim) {
    char *cp = strrchr(string, delim);

    if (cp)
        *cp++ = 0;
    return cp;
}

char *mystrtok(char **src, const char *sep) {
    char *start = *src + strspn(*src, sep);

    // Parking *src on the terminator makes further calls return null again.
    if (*start == 0) {
        *src = start;
        return nullptr;
    }
    char *end = start + strcspn(start, sep);
    // Step over a separator only if there is one; after the last token *src has to stay on the
    // terminator.
    if (*end != 0)
        *end++ = 0;
    *src = end;
    return start;
}

// Cuts buf in place, so name and value point into it and live only as long as it does. On an error
// buf, *name and *value are left as they were.
const char *split_nameval(char *buf, char **name, char **value) {
    char *np = skip_space(buf);
    if (*np == 0)
        return "missing attribute name";

    char *ep = np;
    while (*ep && *ep != '=' && !ascii_isspace(static_cast<unsigned char>(*ep)))
        ep++;
    char *cp = skip_space(ep);
    if (*cp != '=')
        return "missing '=' after attribute name";
    *ep = 0; // may overwrite the "=" itself; cp has already passed it
    // Only the first '=' splits: "name = a = b" gives "a = b", and "name=" gives an empty value.
    char *vp = skip_space(cp + 1);
    *trimblanks(vp, 0) = 0;
    *name = np;
    *value = vp;
    return nullptr;
}

char *vantrel_basename(const char *path) {
    const char *cp = strrchr(path, '/');

    return const_cast<char *>(cp ? cp + 1 : path);
}

int fix_strncasecmp(const char *s1, const char *s2, ssize_t len) {
    const unsigned char *p1 = reinterpret_cast<const unsigned char *>(s1);
    const unsigned char *p2 = reinterpret_cast<const unsigned char *>(s2);

    for (; len > 0; len--, p1++, p2++) {
        int c1 = ascii_tolower(*p1);
        int c2 = ascii_tolower(*p2);
        if (c1 != c2)
            return c1 - c2;
        // Both bytes are equal here, so a NUL means that both strings ended before len ran out.
        if (c1 == 0)
            return 0;
    }
    return 0;
}

int fix_strcasecmp(const char *s1, const char *s2) {
    return fix_strncasecmp(s1, s2, SSIZE_MAX);
}

// The arguments must end with a null char pointer. The caller owns the result and releases it with
// myfree().
char *concatenate(const char *first, ...) {
    va_list ap;
    size_t total = 0;

    va_start(ap, first);
    for (const char *arg = first; arg; arg = va_arg(ap, const char *))
        total += strlen(arg);
    va_end(ap);

    char *result = static_cast<char *>(mymalloc(static_cast<ssize_t>(total + 1)));
    char *cp = result;
    // The measuring pass used up the argument list, so the copying pass has to start it again.
    va_start(ap, first);
    for (const char *arg = first; arg; arg = va_arg(ap, const char *)) {
        size_t len = strlen(arg);
        memcpy(cp, arg, len);
        cp += len;
    }
    va_end(ap);
    *cp = 0;
    return result;
}
