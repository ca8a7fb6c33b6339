// dump_vantrel.cpp - the catalogue rows of vantrel.
#include "param_dump.h"
#include "vantrel_params.h"

int main() {
    param_dump(vantrel_own_params);
    return 0;
}
