// dump_oschedd.cpp - the catalogue rows of the older queue manager.
#include "oschedd_params.h"
#include "param_dump.h"
#include "schedd.h"

int main() {
    param_dump(schedd_time_table);
    param_dump(schedd_bool_table);
    param_dump(schedd_int_table);
    param_dump(schedd_str_table);
    param_dump(oschedd_int_table);
    return 0;
}
