// dump_connkeep.cpp - the catalogue rows of connkeep.
#include "connkeep_params.h"
#include "param_dump.h"

int main() {
    param_dump(connkeep_time_table);
    return 0;
}
