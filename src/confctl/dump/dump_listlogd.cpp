// dump_listlogd.cpp - the catalogue rows of listlogd.
#include "listlogd_params.h"
#include "param_dump.h"

int main() {
    param_dump(listlogd_time_table);
    return 0;
}
