// dump_flush.cpp - the catalogue rows of flush.
#include "flush_params.h"
#include "param_dump.h"

int main() {
    param_dump(flush_time_table);
    return 0;
}
