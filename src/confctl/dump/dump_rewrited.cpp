// dump_rewrited.cpp - the catalogue rows of rewrited.
#include "param_dump.h"
#include "rewrited_params.h"

int main() {
    param_dump(rewrited_str_table);
    param_dump(rewrited_bool_table);
    return 0;
}
