// header_token.h - tokens of structured header values: words, quoted
// strings and special characters, with comments and white space skipped.
#pragma once

#include "vstring.h"

#include <sys/types.h>

// One token.
struct HEADER_TOKEN {
    int type; // HEADER_TOKEN_WORD, HEADER_TOKEN_QUOTED, or the special or control byte

    union {
        ssize_t offset;    // while parsing: where the text starts in the token buffer
        const char *value; // afterwards: the NUL-terminated text
    } u;
};

#define HEADER_TOKEN_WORD 256
#define HEADER_TOKEN_QUOTED 257

// The RFC 822 specials, used when user_specials is null; the MIME parser
// passes HEADER_TOKEN_RFC2045_SPECIALS for Content-Type values.
#define HEADER_TOKEN_RFC822_SPECIALS "()<>@,;:\\\".[]"
#define HEADER_TOKEN_RFC2045_SPECIALS "()<>@,;:\\\"/[]?="

// Reads tokens from *ptr into token[0 .. token_len - 1], their texts in
// token_buffer (emptied first, owned by the caller), and moves *ptr past
// what was read. Without a terminator (0) it stops after token_len
// tokens; with one it stops after consuming the terminator, reading but no
// longer storing tokens past token_len. Inside a quoted string a backslash
// takes the next byte literally and a line break is removed together with
// the blanks before it. Returns the number of tokens stored (0 for an empty
// item before the terminator), or -1 when the input ended without a token.
// The token texts stay valid until token_buffer changes.
ssize_t header_token(HEADER_TOKEN *token, ssize_t token_len, VSTRING *token_buffer,
                     const char **ptr, const char *user_specials, int user_terminator);
