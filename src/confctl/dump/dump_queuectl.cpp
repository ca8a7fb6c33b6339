// dump_queuectl.cpp - the catalogue rows of queuectl.
#include "param_dump.h"
#include "queuectl_params.h"

int main() {
    param_dump(queuectl_str_table);
    return 0;
}
