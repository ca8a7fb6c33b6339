// dump_screend.cpp - the catalogue rows of the screening server.
#include "param_dump.h"
#include "screend.h"

int main() {
    param_dump(gvs_time_table);
    param_dump(gvs_bool_table);
    param_dump(gvs_int_table);
    param_dump(gvs_str_table);
    param_dump(gvs_raw_table);
    param_dump(gvs_nint_table);
    param_dump(gvs_nbool_table);
    return 0;
}
