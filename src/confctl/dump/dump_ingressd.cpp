// dump_ingressd.cpp - the catalogue rows of the SMTP server and its check
// modules.
#include "ingressd_tables.h"
#include "param_dump.h"

// Prints the tables of the server and its check modules to standard output, kind by kind; call
// order sets row order, and each table's type selects the param_dump overload that labels its
// rows.
int main() {
    param_dump(ingressd_time_table);
    param_dump(ingressd_policy_time_table);
    param_dump(ingressd_rcptmap_time_table);
    param_dump(ingressd_bool_table);
    param_dump(ingressd_check_bool_table);
    param_dump(ingressd_rcptmap_bool_table);
    param_dump(ingressd_int_table);
    param_dump(ingressd_check_int_table);
    param_dump(ingressd_hostchk_int_table);
    param_dump(ingressd_rbl_int_table);
    param_dump(ingressd_rcptmap_int_table);
    param_dump(ingressd_str_table);
    param_dump(ingressd_check_str_table);
    param_dump(ingressd_hostchk_str_table);
    param_dump(ingressd_milter_str_table);
    param_dump(ingressd_rbl_str_table);
    param_dump(ingressd_rcptmap_str_table);
    param_dump(ingressd_raw_table);
    param_dump(ingressd_rbl_raw_table);
    // The nint and nbool overloads take defaults that are already text and print them as stored,
    // while int defaults are first formatted from numbers.
    param_dump(ingressd_nint_table);
    param_dump(ingressd_rcptmap_nint_table);
    param_dump(ingressd_nbool_table);
    return 0;
}
