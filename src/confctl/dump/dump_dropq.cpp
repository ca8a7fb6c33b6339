// dump_dropq.cpp - the catalogue rows of dropq.
#include "dropq_params.h"
#include "param_dump.h"

int main() {
    param_dump(dropq_str_table);
    return 0;
}
