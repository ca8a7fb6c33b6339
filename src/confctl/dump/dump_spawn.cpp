// dump_spawn.cpp - the catalogue rows of spawn.
#include "param_dump.h"
#include "spawn_params.h"

int main() {
    param_dump(spawn_time_table);
    return 0;
}
