// sys_exits.h - the conventional command exit statuses (64 to 78) and the
// delivery status each one stands for.
#pragma once

// The exit statuses, by their traditional names.
#define EX_USAGE 64       // command line usage error
#define EX_DATAERR 65     // data format error
#define EX_NOINPUT 66     // cannot open input
#define EX_NOUSER 67      // user unknown
#define EX_NOHOST 68      // host name unknown
#define EX_UNAVAILABLE 69 // service unavailable
#define EX_SOFTWARE 70    // internal software error
#define EX_OSERR 71       // system resource problem
#define EX_OSFILE 72      // critical OS file missing
#define EX_CANTCREAT 73   // can't create user output file
#define EX_IOERR 74       // input/output error
#define EX_TEMPFAIL 75    // temporary failure
#define EX_PROTOCOL 76    // remote error in protocol
#define EX_NOPERM 77      // permission denied
#define EX_CONFIG 78      // local configuration error

#define SYS_EXITS_FIRST EX_USAGE
#define SYS_EXITS_LAST EX_CONFIG

// One row of the table.
struct SYS_EXITS_DETAIL {
    int status;       // exit status
    const char *dsn;  // enhanced status code
    const char *text; // what it means
};

// The row of code. A status outside 64..78 gets a row with dsn "5.3.0" and
// the text "unknown mail system error <code>", held in a buffer of the
// module that the next such call overwrites.
const SYS_EXITS_DETAIL *sys_exits_detail(int code);

// The text of the row of code (same lifetime as above).
const char *sys_exits_strerror(int code);

// 1 when the status of code is temporary (its dsn starts with "4"), else 0.
int sys_exits_softerror(int code);
