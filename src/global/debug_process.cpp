// debug_process.cpp - run a debugger on the current process.
#include "debug_process.h"

#include "mail_conf.h"
#include "mail_params.h"
#include "msg.h"

#include <cstdlib>

namespace {

char *var_debug_command;

} // namespace

const CONFIG_STR_TABLE debug_process_str_table[] = {
    {VAR_DEBUG_COMMAND, "", &var_debug_command, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

void debug_process(void) {
    get_mail_conf_str_table(debug_process_str_table);
    if (*var_debug_command == 0)
        msg_fatal("no %s variable set up", VAR_DEBUG_COMMAND);
    msg_info("running: %s", var_debug_command);
    // The debugger attaches to this process, so the wait is the point.
    (void)system(var_debug_command);
}
