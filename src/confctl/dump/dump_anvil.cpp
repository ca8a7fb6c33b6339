// dump_anvil.cpp - the catalogue rows of anvil.
#include "anvil_params.h"
#include "param_dump.h"

int main() {
    param_dump(anvil_time_table);
    return 0;
}
