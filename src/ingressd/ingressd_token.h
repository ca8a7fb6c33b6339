// ingressd_token.h - SMTP command tokenizer.
//
// Quoted strings and angle-bracketed parts stay one token even with blanks
// inside; "from:" and "to:" (any case) end a token at their colon. The
// token array is process-wide and valid until the next call.
#pragma once

#include "vstring.h"

struct INGRESSD_TOKEN {
    int tokval;   // SMTP_TOK_*
    char *strval; // the token text (in vstrval)
    VSTRING *vstrval;
};

#define SMTP_TOK_OK 0
#define SMTP_TOK_ADDR 1  // an address (set by the command handlers)
#define SMTP_TOK_ERROR 2 // a quoted or bracketed part was still open at the end

// Splits the line (modified in place: no) into tokens; *argvp is the token
// array. Returns the token count, 0 for a line without tokens.
int ingressd_token(char *line, INGRESSD_TOKEN **argvp);
