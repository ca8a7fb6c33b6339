// name_code.h - configuration words to integer codes and back.
//
// A table is a static array of {word, code} rows ended by a row whose name
// is null and whose code is the default for words not in the table.
#pragma once

struct NAME_CODE {
    const char *name;
    int code;
};

// name_code() flags. Without NAME_CODE_FLAG_EXACT_CASE words compare
// without regard to (ASCII) case.
#define NAME_CODE_FLAG_NONE 0
#define NAME_CODE_FLAG_EXACT_CASE (1 << 0)

// The code of the first row whose word equals name, else the end row's
// code.
int name_code(const NAME_CODE *table, int flags, const char *name);

// The word of the first row with that code, or a null pointer.
const char *str_name_code(const NAME_CODE *table, int code);
