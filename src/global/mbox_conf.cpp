// mbox_conf.cpp - mailbox lock styles and the words that name them.
#include "mbox_conf.h"

#include "argv.h"
#include "mail_params.h"
#include "name_mask.h"

namespace {

// There is no word for the flock kind: this platform has only record locks.
constexpr NAME_MASK mbox_mask[] = {
    {.name = "fcntl", .mask = MBOX_STYLE_FCNTL},
    {.name = "dotlock", .mask = MBOX_STYLE_DOTLOCK},
    {.name = nullptr, .mask = 0},
};

} // namespace

int mbox_lock_mask(const char *string) {
    return name_mask_delim_opt(VAR_MAILBOX_LOCK, mbox_mask, string, NAME_MASK_DEFAULT_DELIM,
                               NAME_MASK_FATAL);
}

ARGV *mbox_lock_names(void) {
    ARGV *argv = argv_alloc(2);

    for (const NAME_MASK *np = mbox_mask; np->name != nullptr; np++)
        argv_add(argv, np->name, static_cast<char *>(nullptr));
    argv_terminate(argv);
    return argv;
}
