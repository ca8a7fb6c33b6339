// dump_bounce.cpp - the catalogue rows of the notification service.
#include "bounce_params.h"
#include "param_dump.h"

int main() {
    param_dump(bounce_time_table);
    param_dump(bounce_int_table);
    param_dump(bounce_str_table);
    return 0;
}
