// dump_pipe.cpp - the catalogue rows of pipe.
#include "param_dump.h"
#include "pipe_params.h"

int main() {
    param_dump(pipe_time_table);
    return 0;
}
