// dump_pickup.cpp - the catalogue rows of pickup.
#include "param_dump.h"
#include "pickup_params.h"

int main() {
    param_dump(pickup_str_table);
    return 0;
}
