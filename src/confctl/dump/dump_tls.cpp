// dump_tls.cpp - the catalogue rows of the shared TLS library settings and
// the SMTP server's TLS settings.
#include "param_dump.h"
#include "tls_params.h"

int main() {
    param_dump(tls_time_table);
    param_dump(tls_bool_table);
    param_dump(tls_int_table);
    param_dump(tls_str_table);
    param_dump(tls_server_time_table);
    param_dump(tls_server_bool_table);
    param_dump(tls_server_int_table);
    param_dump(tls_server_str_table);
    return 0;
}
