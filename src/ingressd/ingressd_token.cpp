// ingressd_token - SMTP command tokenizer.
#include "ingressd_token.h"

#include "mvect.h"
#include "stringops.h"
#include "vstring.h"

#include <cctype>
#include <cstring>

namespace {

// After a backslash: appends the character it escapes and moves past it;
// false when the line ends instead.
bool append_escaped(char **cpp, INGRESSD_TOKEN *arg) {
    int c = *(unsigned char *)*cpp;

    if (c == 0)
        return false;
    ++*cpp;
    VSTRING_ADDCH(arg->vstrval, c);
    return true;
}

// Appends a quoted part that starts at cp (on the opening character) and
// ends at the matching "last". Nested double quotes and angle brackets are
// tracked; an open part at the end of the line marks the token an error.
char *smtp_quoted(char *cp, INGRESSD_TOKEN *arg, int start, int last) {
    static VSTRING *stack;
    int wanted;
    int c;

    if (stack == nullptr)
        stack = vstring_alloc(1);
    VSTRING_RESET(stack);
    VSTRING_ADDCH(stack, last);
    VSTRING_ADDCH(arg->vstrval, start);
    while ((c = *(unsigned char *)cp) != 0) {
        cp++;
        VSTRING_ADDCH(arg->vstrval, c);
        if (c == '\\') {
            if (!append_escaped(&cp, arg))
                break;
            continue;
        }
        wanted = (unsigned char)vstring_str(stack)[VSTRING_LEN(stack) - 1];
        if (c == wanted) {
            vstring_truncate(stack, VSTRING_LEN(stack) - 1);
            if (VSTRING_LEN(stack) == 0)
                return cp;
        } else if (c == '"') {
            VSTRING_ADDCH(stack, '"');
        } else if (c == '<' && wanted == '>') {
            VSTRING_ADDCH(stack, '>');
        }
    }
    arg->tokval = SMTP_TOK_ERROR;
    return cp;
}

// True when the token so far is a prefix, ending in ':', of "to:" or "from:".
bool ends_keyword(const INGRESSD_TOKEN *arg) {
    ssize_t len = VSTRING_LEN(arg->vstrval);
    const char *text = vstring_str(arg->vstrval);

    return (len == 3 && fix_strncasecmp(text, "to:", len) == 0) ||
           (len == 5 && fix_strncasecmp(text, "from:", len) == 0);
}

// Finds the next token at cp; returns the cursor after it, or null when
// the rest of the line holds no token.
char *smtp_next_token(char *cp, INGRESSD_TOKEN *arg) {
    int c;

    VSTRING_RESET(arg->vstrval);
    arg->tokval = SMTP_TOK_OK;
    while ((c = *(unsigned char *)cp) != 0) {
        cp++;
        if (isspace(c)) {
            while (*cp && isspace(*(unsigned char *)cp))
                cp++;
            if (VSTRING_LEN(arg->vstrval) > 0)
                break;
        } else if (c == '<') {
            cp = smtp_quoted(cp, arg, c, '>');
        } else if (c == '"') {
            cp = smtp_quoted(cp, arg, c, c);
        } else if (c == ':') {
            VSTRING_ADDCH(arg->vstrval, c);
            if (ends_keyword(arg))
                break;
        } else {
            VSTRING_ADDCH(arg->vstrval, c);
            if (c == '\\' && !append_escaped(&cp, arg))
                break;
        }
    }
    if (VSTRING_LEN(arg->vstrval) == 0)
        return nullptr;
    VSTRING_TERMINATE(arg->vstrval);
    arg->strval = vstring_str(arg->vstrval);
    return cp;
}

void tokv_init(char *ptr, int count) {
    auto *token = reinterpret_cast<INGRESSD_TOKEN *>(ptr);

    for (int n = 0; n < count; n++, token++) {
        token->vstrval = vstring_alloc(10);
        token->strval = vstring_str(token->vstrval);
        token->tokval = SMTP_TOK_OK;
    }
}

} // namespace

int ingressd_token(char *str, INGRESSD_TOKEN **argvp) {
    static INGRESSD_TOKEN *smtp_argv;
    static MVECT mvect;
    int n;

    if (smtp_argv == nullptr)
        smtp_argv = reinterpret_cast<INGRESSD_TOKEN *>(
            mvect_alloc(&mvect, sizeof(*smtp_argv), 1, tokv_init, nullptr));
    for (n = 0; /* void */; n++) {
        smtp_argv = reinterpret_cast<INGRESSD_TOKEN *>(mvect_realloc(&mvect, n + 1));
        if ((str = smtp_next_token(str, smtp_argv + n)) == nullptr)
            break;
    }
    *argvp = smtp_argv;
    return n;
}
