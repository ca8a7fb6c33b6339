// dump_tablegate.cpp - the catalogue rows of tablegate.
#include "param_dump.h"
#include "tablegate_params.h"

int main() {
    param_dump(tablegate_str_table);
    return 0;
}
