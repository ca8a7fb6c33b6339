// server_acl.cpp - access lists for server clients.
#include "server_acl.h"

#include "dict.h"
#include "match_list.h"
#include "match_parent_style.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cstring>
#include <fcntl.h>

namespace {

// Null until server_acl_pre_jail_init has run; evaluating permit_mynetworks before that is a
// panic.
MATCH_LIST *server_acl_mynetworks;

const char *const acl_delims = ", \t\r\n";

int eval_table(const char *client_addr, const char *table, const char *origin) {
    // Tables are not opened here: server_acl_parse must have registered the table under this same
    // name.
    DICT *dict = dict_handle(table);

    if (dict == nullptr)
        msg_panic("%s: unexpected dictionary: %s", "server_acl_eval", table);
    // A null value can mean "not found" or "lookup failed"; only dict->error, tested further down,
    // tells them apart.
    const char *value = dict->lookup(dict, client_addr);
    if (value != nullptr) {
        // The result may be a list of its own, evaluated with the table
        // as its origin so that it cannot name another table.
        SERVER_ACL *sub;
        // A lone word needs no splitting and becomes a list of one. A value with a colon has to go
        // through server_acl_parse, because that is where table names in a result are refused.
        if (strpbrk(value, ":, \t\r\n") != nullptr) {
            sub = server_acl_parse(value, table);
        } else {
            sub = argv_alloc(1);
            argv_add(sub, value, (char *)nullptr);
        }
        int ret = server_acl_eval(client_addr, sub, table);
        argv_free(sub);
        return ret;
    }
    if (dict->error != DICT_ERR_NONE) {
        msg_warn("%s: %s: table lookup error -- ignoring the remainder of this access list", origin,
                 table);
        return SERVER_ACL_ERROR;
    }
    return SERVER_ACL_DUNNO;
}

} // namespace

void server_acl_pre_jail_init(const char *mynetworks, const char *origin) {
    // A repeated call replaces the list, so a changed network setting takes effect.
    if (server_acl_mynetworks != nullptr)
        match_list_free(server_acl_mynetworks);
    server_acl_mynetworks = match_list_init(match_parent_style(origin) | MATCH_FLAG_ERROR_RETURN,
                                            mynetworks, 1, match_hostaddr);
}

SERVER_ACL *server_acl_parse(const char *extern_acl, const char *origin) {
    SERVER_ACL *intern_acl = argv_alloc(1);
    // The words are cut out of a private copy, so extern_acl stays as it was. cp moves along the
    // copy while saved keeps its start for freeing.
    char *saved = mystrdup(extern_acl);
    char *cp = saved;

    for (const char *word; (word = mystrtok(&cp, acl_delims)) != nullptr;) {
        if (strchr(word, ':') != nullptr) {
            // A colon in origin marks the list as a lookup result, since table names have one.
            // Callers with a list from the configuration must therefore pass an origin without a
            // colon.
            if (strchr(origin, ':') != nullptr) {
                msg_warn("table %s: lookup result \"%s\" is not allowed"
                         " -- ignoring remainder of access list",
                         origin, word);
                // Words before the refused one stay in force. The "dunno" then ends only this
                // inner list, and the outer list goes on with its next word.
                argv_add(intern_acl, "dunno", (char *)nullptr);
                break;
            }
            // A table named in several lists is opened once and shared through its registered
            // name.
            if (dict_handle(word) == nullptr)
                dict_register(word, dict_open(word, O_RDONLY, DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX));
        }
        argv_add(intern_acl, word, (char *)nullptr);
    }
    // server_acl_eval walks the array until it meets a null pointer, so the list must end with
    // one, even when it is empty.
    argv_terminate(intern_acl);
    myfree(saved);
    return intern_acl;
}

int server_acl_eval(const char *client_addr, SERVER_ACL *intern_acl, const char *origin) {
    const char *myname = "server_acl_eval";

    for (char **cpp = intern_acl->argv; *cpp; cpp++) {
        const char *word = *cpp;

        if (msg_verbose)
            msg_info("source=%s address=%s acl=%s", origin, client_addr, word);
        // The first word that decides ends the evaluation: "reject, permit" never reaches
        // "permit".
        if (fix_strcasecmp(word, "reject") == 0)
            return SERVER_ACL_REJECT;
        if (fix_strcasecmp(word, "permit") == 0)
            return SERVER_ACL_PERMIT;
        if (fix_strcasecmp(word, "permit_mynetworks") == 0) {
            if (server_acl_mynetworks == nullptr)
                msg_panic("%s: %s used before server_acl_pre_jail_init()", myname, word);
            if (match_list_match(server_acl_mynetworks, client_addr))
                return SERVER_ACL_PERMIT;
            // Looked at only after a failed match, because that is when "not in the list" and
            // "could not tell" look alike.
            if (server_acl_mynetworks->error != 0) {
                msg_warn("%s: %s: mynetworks lookup error -- ignoring the remainder of this "
                         "access list",
                         origin, word);
                return SERVER_ACL_ERROR;
            }
            continue;
        }
        // A word without a colon that is none of the actions is an error, even if a "permit"
        // follows it.
        if (strchr(word, ':') == nullptr) {
            if (fix_strcasecmp(word, "dunno") == 0)
                return SERVER_ACL_DUNNO;
            msg_warn("%s: unknown command: %s -- ignoring the remainder of this access list",
                     origin, word);
            return SERVER_ACL_ERROR;
        }
        int ret = eval_table(client_addr, word, origin);
        // A rejection, a permission or an error from the table is final. For a client that is
        // absent or listed with "dunno", the next word is tried.
        if (ret != SERVER_ACL_DUNNO)
            return ret;
    }
    if (msg_verbose)
        msg_info("source=%s address=%s - no match", origin, client_addr);
    // An empty list ends here too; what to do without a decision is left to the caller.
    return SERVER_ACL_DUNNO;
}
