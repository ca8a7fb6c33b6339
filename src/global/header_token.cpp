// header_token.cpp - tokens of structured header values.
#include "header_token.h"

#include "msg.h"

#include <cstring>

namespace {

bool is_blank(int ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

// Callers pass values of unsigned char, so bytes of 128 and above are not below ' ' and count as
// word characters.
bool is_control(int ch) {
    return ch < ' ' || ch == 127;
}

// Skips a comment whose "(" was consumed; nested comments and backslash
// escapes included. Returns past the closing ")" or at the end of input.
const unsigned char *skip_comment(const unsigned char *cp) {
    // Starts at 1 for the "(" already consumed. In "(a(b)c)" the level goes 1, 2, 1, 0 and the
    // last ")" ends the loop.
    int level = 1;

    for (int ch; (ch = *cp) != 0;) {
        cp += 1;
        if (ch == '(') {
            level += 1;
        } else if (ch == ')') {
            if (--level == 0)
                break;
        } else if (ch == '\\') {
            // A backslash at the very end has nothing to escape; stepping over the NUL would leave
            // the string.
            if (*cp == 0)
                break;
            cp += 1;
        }
    }
    return cp;
}

// Collects the tokens of one call; past the caller's array it reads but
// does not store.
struct token_sink {
    HEADER_TOKEN *token;
    ssize_t token_len;
    VSTRING *buf;
    // Also the index of the token being built, so it goes up only in end().
    ssize_t count = 0;
    ssize_t start = 0; // where the current token's text starts

    bool storing() const { return count < token_len; }

    void begin(int type) {
        if (!storing())
            return;
        token[count].type = type;
        // An offset, because the buffer may move while it grows. header_token() turns it into a
        // pointer once all text is in.
        token[count].u.offset = start = VSTRING_LEN(buf);
    }

    void add(int ch) {
        if (storing())
            VSTRING_ADDCH(buf, ch);
    }

    // A line break in a quoted string: the blanks before it go too.
    void unfold() {
        if (!storing())
            return;
        ssize_t len = VSTRING_LEN(buf);
        // Stops at start, so text of earlier tokens is not cut. For "foo \t\r\n bar" the blanks
        // after foo go, the newline is not added and the blank before bar stays: "foo bar".
        while (len > start && is_blank(vstring_str(buf)[len - 1]))
            len -= 1;
        vstring_truncate(buf, len);
    }

    void end() {
        if (!storing())
            return;
        // The tokens share one buffer, and this NUL makes each a string of its own.
        VSTRING_ADDCH(buf, 0);
        count += 1;
    }
};

// Expects cp just past the opening quote. A string without a closing quote runs to the end of
// input and still counts as a token.
const unsigned char *read_quoted(const unsigned char *cp, token_sink &sink) {
    sink.begin(HEADER_TOKEN_QUOTED);
    for (int ch; (ch = *cp) != 0;) {
        cp += 1;
        if (ch == '"')
            break;
        if (ch == '\n') {
            sink.unfold();
            continue;
        }
        if (ch == '\\') {
            if (*cp == 0)
                break;
            ch = *cp++;
        }
        sink.add(ch);
    }
    sink.end();
    return cp;
}

} // namespace

ssize_t header_token(HEADER_TOKEN *token, ssize_t token_len, VSTRING *token_buffer,
                     const char **ptr, const char *user_specials, int user_terminator) {
    const char *specials = user_specials ? user_specials : HEADER_TOKEN_RFC822_SPECIALS;
    const unsigned char *cp = reinterpret_cast<const unsigned char *>(*ptr);
    token_sink sink{.token = token, .token_len = token_len, .buf = token_buffer};
    bool at_terminator = false;

    VSTRING_RESET(token_buffer);
    // Without a terminator the loop stops once the array is full, leaving *ptr after the last
    // token. With one it reads on, so the next call starts at the next part.
    for (int ch; (ch = *cp) != 0 && (user_terminator != 0 || sink.storing());) {
        cp += 1;
        if (is_blank(ch))
            continue;
        // Tested before the specials, so a terminator such as ";" is consumed and not returned as
        // a token.
        if (user_terminator != 0 && ch == user_terminator) {
            at_terminator = true;
            break;
        }
        if (ch == '(') {
            cp = skip_comment(cp);
        } else if (ch == '"') {
            cp = read_quoted(cp, sink);
        } else if (strchr(specials, ch) != nullptr || is_control(ch)) {
            sink.begin(ch);
            sink.add(ch);
            sink.end();
        } else {
            sink.begin(HEADER_TOKEN_WORD);
            sink.add(ch);
            // The character that ends the word is not consumed; the outer loop deals with it. The
            // NUL test comes first because strchr() would find the NUL that ends specials.
            for (; (ch = *cp) != 0 && !is_blank(ch) && !is_control(ch) &&
                   strchr(specials, ch) == nullptr;
                 ++cp)
                sink.add(ch);
            sink.end();
        }
    }
    *ptr = reinterpret_cast<const char *>(cp);
    VSTRING_TERMINATE(token_buffer);
    // -1 means the input is used up. An empty part before a terminator, as in " ; x", gives 0
    // instead, so a caller can go on.
    if (sink.count == 0 && !at_terminator && *cp == 0)
        return -1;

    // Done last, when the buffer no longer moves. Offset and pointer share the union, so each
    // offset is read just before it is replaced.
    for (ssize_t n = 0; n < sink.count; ++n)
        token[n].u.value = vstring_str(token_buffer) + token[n].u.offset;
    if (msg_verbose)
        msg_info("header_token: %s %s %s", sink.count > 0 ? token[0].u.value : "",
                 sink.count > 1 ? token[1].u.value : "", sink.count > 2 ? token[2].u.value : "");
    return sink.count;
}
