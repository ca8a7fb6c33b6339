// dump_cryptrelay.cpp - the catalogue rows of the TLS proxy.
#include "cryptrelay_params.h"
#include "param_dump.h"

int main() {
    param_dump(crly_time_table);
    param_dump(crly_bool_table);
    param_dump(crly_str_table);
    param_dump(crly_nint_table);
    param_dump(crly_nbool_table);
    return 0;
}
