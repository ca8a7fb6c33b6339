// dump_verify.cpp - the catalogue rows of verify.
#include "param_dump.h"
#include "verify_params.h"

int main() {
    param_dump(verify_str_table);
    param_dump(verify_time_table);
    return 0;
}
