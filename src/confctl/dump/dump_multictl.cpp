// dump_multictl.cpp - the catalogue rows of multictl.
#include "multictl_params.h"
#include "param_dump.h"

int main() {
    param_dump(multictl_own_params);
    return 0;
}
