// dump_global.cpp - the catalogue rows of the parameters that every
// program reads at start-up.
#include "debug_process.h"
#include "mail_dirs.h"
#include "mail_params.h"
#include "mail_params_private.h"
#include "param_dump.h"

int main() {
    const mail_params_tables &tables = mail_params_table_list();
    for (auto *t : tables.time_tables)
        param_dump(t);
    for (auto *t : tables.bool_tables)
        param_dump(t);
    for (auto *t : tables.int_tables)
        param_dump(t);
    for (auto *t : tables.str)
        param_dump(t);
    param_dump(debug_process_str_table);
    // The configuration layer reads this one itself, before any table.
    param_dump_detail::row("str", VAR_CONFIG_DIR, DEF_CONFIG_DIR, 0, 0);
    for (auto *t : tables.str_fn)
        param_dump(t);
    for (auto *t : tables.long_tables)
        param_dump(t);
    return 0;
}
