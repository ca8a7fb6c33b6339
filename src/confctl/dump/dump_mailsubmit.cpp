// dump_mailsubmit.cpp - the catalogue rows of mailsubmit.
#include "mailsubmit_params.h"
#include "param_dump.h"

int main() {
    param_dump(mailsubmit_str_table);
    return 0;
}
