// dump_lockmbox.cpp - the catalogue rows of lockmbox.
#include "lockmbox_params.h"
#include "param_dump.h"

int main() {
    param_dump(lockmbox_str_table);
    return 0;
}
