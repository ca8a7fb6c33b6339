// confctl_registry.cpp - the parameters confctl knows: the built-in
// catalogue, the per-service parameters that master.cf implies, and the
// user-defined parameters that main.cf and master.cf define and
// reference; and the warnings about settings nothing uses.
#include "confctl.h"
#include "mac_expand.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstream.h"

#include <cstring>

// Builds one table of parameter nodes in three passes and then reports settings that no pass
// accounted for. register_builtin_parameters() creates the table; register_service_parameters()
// and register_user_parameters() follow in that order, after read_master(), because they walk
// cfk_master_table. The user pass follows $name references and database references through
// defaults, main.cf and the -o settings, marking names in this table or in an entry's valid_names.
// The two flag_unused functions compare settings with those marks, so they belong last. Defaults
// are computed on demand by the conversion function stored in a node.
HTABLE *cfk_param_table;

namespace {

HTABLE *rest_class_table;
constexpr const char *CFK_WORD_DELIMS = ", \t\r\n";
constexpr const char *VAR_REST_CLASSES = "ingressd_restriction_classes";

// ---- Default conversions ----

const char *convert_catalogue(const void *data) {
    const CFK_CATALOGUE_ROW *row = static_cast<const CFK_CATALOGUE_ROW *>(data);
    // Fixed defaults come straight from the row. Computed ones are worked out here at each
    // request, so their cost arises when a default is asked for and not at registration.
    if (row->kind != CFK_KIND_COMPUTED)
        return row->defval;
    if (strcmp(row->name, VAR_MYHOSTNAME) == 0)
        return check_myhostname();
    if (strcmp(row->name, VAR_MYDOMAIN) == 0)
        return cfk_check_mydomainname();
    if (strcmp(row->name, VAR_MYNETWORKS) == 0)
        return cfk_check_mynetworks();
    // Reached when a computed row is added to the catalogue without a branch above.
    msg_panic("%s: no computation for parameter %s", "convert_catalogue", row->name);
}

// The default is a reference and not a value: data "default_recipient_limit" gives
// "$default_recipient_limit". The buffer is shared, so the result lasts until the next call.
const char *convert_service(const void *data) {
    static VSTRING *buf;
    if (buf == nullptr)
        buf = vstring_alloc(100);
    vstring_sprintf(buf, "$%s", static_cast<const char *>(data));
    return vstring_str(buf);
}

// A user-defined parameter has no default of its own. The empty string stands in, because
// convert_param_node() treats a null result as a program error.
const char *convert_user(const void *) {
    return "";
}

// The data pointer is stored as it is and must live as long as the table, which holds for
// catalogue rows and string constants. Callers look the name up first, except for the built-in
// pass, which starts from an empty table.
void enter_node(const char *name, int flags, const void *data, CFK_CONVERT_FN fn) {
    CFK_PARAM_NODE *node = new CFK_PARAM_NODE{flags, data, fn};
    htable_enter(cfk_param_table, name, node);
}

CFK_PARAM_NODE *find_node(const char *name) {
    return static_cast<CFK_PARAM_NODE *>(htable_find(cfk_param_table, name));
}

// ---- Per-service parameters ----

struct CFK_STRING_NV {
    const char *name;  // the suffix
    const char *value; // the global parameter that supplies the default
};

// Joined to the service name: a service "relay" that runs "smtp" gets "relay_recipient_limit" with
// the default "$default_recipient_limit". The global name is spelled out per row since it cannot
// be derived: initial_destination_concurrency has no "default_" in front.
constexpr CFK_STRING_NV delivery_suffixes[] = {
    {"_recipient_limit", "default_recipient_limit"},
    {"_extra_recipient_limit", "default_extra_recipient_limit"},
    {"_recipient_refill_limit", "default_recipient_refill_limit"},
    {"_recipient_refill_delay", "default_recipient_refill_delay"},
    {"_delivery_slot_cost", "default_delivery_slot_cost"},
    {"_delivery_slot_loan", "default_delivery_slot_loan"},
    {"_delivery_slot_discount", "default_delivery_slot_discount"},
    {"_minimum_delivery_slots", "default_minimum_delivery_slots"},
    {"_initial_destination_concurrency", "initial_destination_concurrency"},
    {"_destination_concurrency_limit", "default_destination_concurrency_limit"},
    {"_destination_recipient_limit", "default_destination_recipient_limit"},
    {"_destination_concurrency_positive_feedback",
     "default_destination_concurrency_positive_feedback"},
    {"_destination_concurrency_negative_feedback",
     "default_destination_concurrency_negative_feedback"},
    {"_destination_concurrency_failed_cohort_limit",
     "default_destination_concurrency_failed_cohort_limit"},
    {"_destination_rate_delay", "default_destination_rate_delay"},
};
constexpr CFK_STRING_NV time_limit_suffix = {"_time_limit", "command_time_limit"};

// Selects suffixes by the program an entry runs, not by the name of the service.
struct CFK_SERVICE_DEF {
    const char *progname;
    bool time_limit; // "_time_limit" first
    bool delivery;   // the delivery suffixes
};

// "pipe" takes both groups and "spawn" the time limit alone; the other five take the delivery
// suffixes.
constexpr CFK_SERVICE_DEF service_defs[] = {
    {"local", false, true}, {"error", false, true}, {"virtual", false, true}, {"smtp", false, true},
    {"lmtp", false, true},  {"pipe", true, true},   {"spawn", true, false},
};

void register_service_suffix(const char *service, const CFK_STRING_NV &nv) {
    char *name = concatenate(service, nv.name, (char *)nullptr);
    if (CFK_PARAM_NODE *node = find_node(name)) {
        // A name already present keeps its node and its default; just the class changes. Flags 3
        // (raw and built-in) become 5 (raw and service), so the parameter is then listed under the
        // service class.
        node->flags = (node->flags & ~CFK_PARAM_MASK_CLASS) | CFK_PARAM_FLAG_SERVICE;
        myfree(name);
        return;
    }
    enter_node(name, CFK_PARAM_FLAG_SERVICE, nv.value, convert_service);
    myfree(name);
}

// ---- User parameters ----

void add_valid_name(CFK_MASTER_ENT *ent, const char *name) {
    // The set stores null values, so presence is tested with htable_locate(); a lookup of the
    // value could not tell a present name from an absent one.
    if (htable_locate(ent->valid_names, name) == nullptr)
        htable_enter(ent->valid_names, name, nullptr);
}

// False for an entry without -o settings, whose all_params is null.
bool entry_defines(const CFK_MASTER_ENT *ent, const char *name) {
    return ent->all_params != nullptr && ent->all_params->lookup(ent->all_params, name) != nullptr;
}

// Records that a name is used, provided it is defined somewhere; a reference to an undefined name
// leaves no trace. A use within an entry is credited to that entry's own setting first. Failing
// that, a name set in main.cf becomes a user parameter unless it already has a node.
void flag_user_parameter(const char *name, CFK_MASTER_ENT *local_scope) {
    if (local_scope && entry_defines(local_scope, name)) {
        add_valid_name(local_scope, name);
    } else if (mail_conf_lookup(name) != nullptr && find_node(name) == nullptr) {
        enter_node(name, CFK_PARAM_FLAG_USER, nullptr, convert_user);
    }
    // A use outside master.cf also covers overrides: with "x = $foo" in main.cf, "-o foo=1" in an
    // entry has a purpose, so the name is valid in each entry that sets it.
    if (local_scope == nullptr)
        for (CFK_MASTER_ENT *ent = cfk_master_table; ent && ent->argv; ent++)
            if (entry_defines(ent, name))
                add_valid_name(ent, name);
}

struct SCAN_CONTEXT {
    CFK_MASTER_ENT *local_scope;
};

// Adapts flag_user_parameter() to the callback of mac_expand(). The null result supplies no value,
// as the scan is run just for the names it meets.
const char *flag_user_parameter_wrapper(const char *name, int, void *context) {
    flag_user_parameter(name, static_cast<SCAN_CONTEXT *>(context)->local_scope);
    return nullptr;
}

// No output buffer is needed under the scan-only flag; the work is done by the callback, once per
// name met in the value.
void scan_references(const char *value, CFK_MASTER_ENT *local_scope) {
    SCAN_CONTEXT ctx{local_scope};
    (void)mac_expand(nullptr, value, MAC_EXP_FLAG_SCAN_ONLY, nullptr, flag_user_parameter_wrapper,
                     &ctx);
}

// $name lookups for database references: the entry's settings first,
// then main.cf.
const char *lookup_in_scope(const char *name, int, void *context) {
    CFK_MASTER_ENT *ent = static_cast<SCAN_CONTEXT *>(context)->local_scope;
    if (ent && ent->all_params)
        if (const char *value = ent->all_params->lookup(ent->all_params, name))
            return value;
    // Defaults are not consulted, so a name set in neither place yields null.
    return mail_conf_lookup(name);
}

// The suffix lists are ended by a null pointer, which the loop in register_dbms_parameters()
// depends on; a new list needs one too.
struct CFK_DBMS_INFO {
    const char *db_type;
    const char *const *db_suffixes;
};

// A table "people" of this type implies the main.cf names "people_bind", "people_bind_dn" and so
// on.
constexpr const char *ldap_suffixes[] = {"bind",
                                         "bind_dn",
                                         "bind_pw",
                                         "cache",
                                         "cache_expiry",
                                         "cache_size",
                                         "chase_referrals",
                                         "debuglevel",
                                         "dereference",
                                         "domain",
                                         "expansion_limit",
                                         "leaf_result_attribute",
                                         "query_filter",
                                         "recursion_limit",
                                         "result_attribute",
                                         "result_format",
                                         "scope",
                                         "search_base",
                                         "server_host",
                                         "server_port",
                                         "size_limit",
                                         "special_result_attribute",
                                         "terminal_result_attribute",
                                         "timeout",
                                         "version",
                                         nullptr};
constexpr const char *mysql_suffixes[] = {"additional_conditions",
                                          "dbname",
                                          "domain",
                                          "expansion_limit",
                                          "hosts",
                                          "password",
                                          "query",
                                          "result_format",
                                          "select_field",
                                          "table",
                                          "user",
                                          "where_field",
                                          nullptr};
constexpr const char *pgsql_suffixes[] = {"additional_conditions",
                                          "dbname",
                                          "domain",
                                          "expansion_limit",
                                          "hosts",
                                          "password",
                                          "query",
                                          "result_format",
                                          "select_field",
                                          "select_function",
                                          "table",
                                          "user",
                                          "where_field",
                                          nullptr};
constexpr const char *sqlite_suffixes[] = {
    "additional_conditions", "dbpath",       "domain", "expansion_limit", "query",
    "result_format",         "select_field", "table",  "where_field",     nullptr};
constexpr const char *memcache_suffixes[] = {
    "backup",  "data_size_limit", "domain",      "flags",   "key_format", "line_size_limit",
    "max_try", "memcache",        "retry_pause", "timeout", "ttl",        nullptr};

// Types missing from this list are passed over without a message, so their settings count as used
// just when something else refers to them.
constexpr CFK_DBMS_INFO dbms_info[] = {
    {"ldap", ldap_suffixes},     {"mysql", mysql_suffixes},       {"pgsql", pgsql_suffixes},
    {"sqlite", sqlite_suffixes}, {"memcache", memcache_suffixes},
};

// Finds words of the form type:name and flags the parameters the type reads under that name. For
// "proxy:mysql:users" these are "users_additional_conditions", "users_dbname" and the rest of the
// mysql list. Flagging keeps the names that are really set, so trying the whole list does no harm.
void register_dbms_parameters(const char *value, CFK_MASTER_ENT *local_scope) {
    SCAN_CONTEXT ctx{local_scope};
    // Expanded first, so that a type or table name supplied through $name is recognised. The
    // buffer is private, which lets the tokenizer and the colon splitting write into it.
    VSTRING *expanded = vstring_alloc(100);
    (void)mac_expand(expanded, value, MAC_EXP_FLAG_NESTED, nullptr, lookup_in_scope, &ctx);
    char *words = vstring_str(expanded);
    VSTRING *name = vstring_alloc(100);
    while (char *word = mystrtok(&words, CFK_WORD_DELIMS)) {
        char *type = word;
        char *rest;
        // Strips leading "proxy:" parts. "proxy:mysql:users" first gives type "proxy" and rest
        // "mysql:users", then type "mysql" and rest "users", where the loop ends.
        for (;;) {
            rest = strchr(type, ':');
            if (rest == nullptr)
                break;
            *rest++ = 0;
            if (strcmp(type, "proxy") != 0)
                break;
            type = rest;
        }
        // A word without a colon names no table. A rest that begins with a dot or slash is a file
        // path, and such a table takes its settings from that file and not from main.cf.
        if (rest == nullptr || *rest == '.' || *rest == '/')
            continue;
        for (const CFK_DBMS_INFO &db : dbms_info) {
            if (strcmp(db.db_type, type) != 0)
                continue;
            for (const char *const *suffix = db.db_suffixes; *suffix; suffix++) {
                vstring_sprintf(name, "%s_%s", rest, *suffix);
                flag_user_parameter(vstring_str(name), local_scope);
            }
        }
    }
    vstring_free(name);
    vstring_free(expanded);
}

// The restriction classes named in a table, expanded against that table.
void scan_restriction_classes(const char *dict_name, CFK_MASTER_ENT *local_scope) {
    DICT *dict = dict_handle(dict_name);
    const char *classes = dict ? dict->lookup(dict, VAR_REST_CLASSES) : nullptr;
    if (classes == nullptr)
        return;
    VSTRING *expanded = vstring_alloc(100);
    const char *value = dict_eval(dict_name, classes, 1);
    // Copied into a buffer of its own, since the tokenizer below overwrites the delimiters.
    vstring_strcpy(expanded, value);
    char *words = vstring_str(expanded);
    while (char *word = mystrtok(&words, CFK_WORD_DELIMS)) {
        // Class names are recorded from main.cf alone. Those an entry sets for itself are flagged
        // for that entry and do not spread to others.
        if (local_scope == nullptr && htable_locate(rest_class_table, word) == nullptr)
            htable_enter(rest_class_table, word, nullptr);
        flag_user_parameter(word, local_scope);
    }
    vstring_free(expanded);
}

// Serves main.cf with a null scope and a master.cf entry with that entry as scope. The dictionary
// must exist and support iteration; anything else is a program error.
void scan_user_parameter_namespace(const char *dict_name, CFK_MASTER_ENT *local_scope) {
    const char *myname = "scan_user_parameter_namespace";
    scan_restriction_classes(dict_name, local_scope);
    DICT *dict = dict_handle(dict_name);
    if (dict == nullptr)
        msg_panic("%s: parameter dictionary %s not found", myname, dict_name);
    if (dict->sequence == nullptr)
        msg_panic("%s: parameter dictionary %s has no iterator", myname, dict_name);
    // Collect first: flagging may add to the table being walked.
    ARGV *names = argv_alloc(10);
    // Runs parallel to names: index i in both belongs to the same setting.
    ARGV *values = argv_alloc(10);
    const char *name, *value;
    for (int how = DICT_SEQ_FUN_FIRST; dict->sequence(dict, how, &name, &value) == 0;
         how = DICT_SEQ_FUN_NEXT)
        argv_add(names, name, (char *)nullptr), argv_add(values, value, (char *)nullptr);
    for (ssize_t i = 0; i < names->argc; i++) {
        const char *n = names->argv[i];
        // An entry may override a class that main.cf declares. Its setting then counts as used
        // even though nothing in the entry refers to it.
        if (local_scope && htable_locate(rest_class_table, n) &&
            htable_locate(local_scope->valid_names, n) == nullptr) {
            htable_enter(local_scope->valid_names, n, nullptr);
            if (find_node(n) == nullptr)
                enter_node(n, CFK_PARAM_FLAG_USER, nullptr, convert_user);
        }
        CFK_PARAM_NODE *node = find_node(n);
        // The value of a raw parameter is taken literally, so a $name or a type:name inside it is
        // not a use.
        if (node && (node->flags & CFK_PARAM_FLAG_RAW))
            continue;
        scan_references(values->argv[i], local_scope);
        register_dbms_parameters(values->argv[i], local_scope);
    }
    argv_free(names);
    argv_free(values);
}

// Guards the order of calls: the built-in pass and read_master() come first.
void require_tables(const char *myname) {
    if (cfk_param_table == nullptr)
        msg_panic("%s: global parameter table is not initialized", myname);
    if (cfk_master_table == nullptr)
        msg_panic("%s: master table is not initialized", myname);
}

// The -o settings of each entry, in an in-memory table of its own.
void collect_entry_settings(CFK_MASTER_ENT *ent) {
    char **argv = ent->argv->argv;
    // Stops where the options end: at "--" or at the first field without a dash. It relies on the
    // normalised form, in which "-o" and its setting are separate fields.
    for (ssize_t i = 8; i < ent->argv->argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0;
         i++) {
        // Passes over other options, and over a final "-o" that has no setting after it.
        if (strcmp(argv[i], "-o") != 0 || i + 1 >= ent->argv->argc)
            continue;
        // split_nameval() cuts its text in place, so it works on a copy and the entry can still be
        // printed whole.
        char *copy = mystrdup(argv[++i]);
        char *name, *value;
        // A setting that cannot be split into name and value is left out without a message.
        if (split_nameval(copy, &name, &value) == nullptr)
            dict_update(ent->name_space, name, value);
        myfree(copy);
    }
    // The dictionary comes into being with the first update, so an entry without settings keeps
    // both pointers null. They are set together, and code that has found all_params non-null uses
    // valid_names without a check.
    if ((ent->all_params = dict_handle(ent->name_space)) != nullptr)
        ent->valid_names = htable_create(1);
}

void warn_unused(const char *file, const char *name, const char *value) {
    // Places the warning after the listing printed so far.
    vstream_fflush(VSTREAM_OUT);
    msg_warn("%s/%s: unused parameter: %s=%s", var_config_dir, file, name, value);
}

} // namespace

// The catalogue row itself serves as the conversion data, so the default is not fetched here. The
// raw kind is turned into a flag, which is what the scans test.
void register_builtin_parameters(void) {
    if (cfk_param_table != nullptr)
        msg_panic("%s: global parameter table is already initialized",
                  "register_builtin_parameters");
    cfk_param_table = htable_create(100);
    for (const CFK_CATALOGUE_ROW *row = cfk_catalogue; row->name; row++)
        enter_node(row->name,
                   CFK_PARAM_FLAG_BUILTIN | (row->kind == CFK_KIND_RAW ? CFK_PARAM_FLAG_RAW : 0),
                   row, convert_catalogue);
}

void register_service_parameters(void) {
    require_tables("register_service_parameters");
    for (CFK_MASTER_ENT *ent = cfk_master_table; ent->argv; ent++) {
        const char *service = ent->argv->argv[0];
        const char *command = ent->argv->argv[7];
        for (const CFK_SERVICE_DEF &def : service_defs) {
            // The comparison takes the whole command field, so a path or a longer name does not
            // match.
            if (strcmp(def.progname, command) != 0)
                continue;
            if (def.time_limit)
                register_service_suffix(service, time_limit_suffix);
            if (def.delivery)
                for (const CFK_STRING_NV &nv : delivery_suffixes)
                    register_service_suffix(service, nv);
        }
    }
}

void register_user_parameters(void) {
    const char *myname = "register_user_parameters";
    require_tables(myname);
    if (rest_class_table != nullptr)
        msg_panic("%s: restriction class table is already initialized", myname);
    rest_class_table = htable_create(1);
    // Settings of the whole table are gathered before any scan, because a reference found in
    // main.cf or in a default is checked against every entry.
    for (CFK_MASTER_ENT *ent = cfk_master_table; ent->argv; ent++)
        collect_entry_settings(ent);
    // References in the defaults of what main.cf leaves unset.
    HTABLE_INFO **list = htable_list(cfk_param_table);
    // The list is a snapshot, so nodes that scanning adds to the table do not disturb the walk.
    // They need no visit: a user parameter added here is set in main.cf and is scanned with it
    // below.
    for (HTABLE_INFO **ht = list; *ht; ht++) {
        CFK_PARAM_NODE *node = static_cast<CFK_PARAM_NODE *>((*ht)->value);
        // A default that main.cf replaces is not in effect, so its references are not uses; the
        // replacing value is scanned below.
        if ((node->flags & CFK_PARAM_FLAG_RAW) || mail_conf_lookup((*ht)->key) != nullptr)
            continue;
        const char *defval = convert_param_node(CFK_SHOW_DEFS, (*ht)->key, node);
        if (defval == nullptr)
            msg_panic("%s: parameter %s has no default value", myname, (*ht)->key);
        scan_references(defval, nullptr);
    }
    myfree(list);
    // Goes before the entries, as it fills the set of restriction classes that their scans
    // consult.
    scan_user_parameter_namespace(CONFIG_DICT, nullptr);
    for (CFK_MASTER_ENT *ent = cfk_master_table; ent->argv; ent++)
        if (ent->all_params)
            scan_user_parameter_namespace(ent->name_space, ent);
}

// The mode argument is a check on the caller: actual settings are looked up elsewhere, and a
// request without the defaults bit is a program error. The result may lie in a static buffer, so
// it has to be used or copied before the next conversion.
const char *convert_param_node(int mode, const char *name, CFK_PARAM_NODE *node) {
    const char *myname = "convert_param_node";
    if ((mode & CFK_SHOW_DEFS) == 0)
        msg_panic("%s: request for non-default value of parameter %s", myname, name);
    const char *value = node->convert_fn(node->param_data);
    if (value == nullptr)
        msg_panic("%s: parameter %s has null pointer default value", myname, name);
    return value;
}

// Expects the three registration passes to be complete. A name without a node by then is neither
// built in, nor implied by a service, nor referred to.
void flag_unused_main_parameters(void) {
    DICT *dict = dict_handle(CONFIG_DICT);
    if (dict == nullptr)
        msg_panic("%s: parameter dictionary %s not found", "flag_unused_main_parameters",
                  CONFIG_DICT);
    const char *name, *value;
    for (int how = DICT_SEQ_FUN_FIRST; dict->sequence(dict, how, &name, &value) == 0;
         how = DICT_SEQ_FUN_NEXT)
        if (find_node(name) == nullptr)
            warn_unused("main.cf", name, value);
}

// An override is in use if its name has a node or was marked within its own entry. With "-o
// myhostname=$foo -o foo=a" the reference marks "foo"; with the first setting gone, "foo" is
// reported unless main.cf knows or uses it. A table that was not read is accepted and gives no
// warnings.
void flag_unused_master_parameters(void) {
    for (CFK_MASTER_ENT *ent = cfk_master_table; ent && ent->argv; ent++) {
        if (ent->all_params == nullptr)
            continue;
        const char *name, *value;
        for (int how = DICT_SEQ_FUN_FIRST;
             ent->all_params->sequence(ent->all_params, how, &name, &value) == 0;
             how = DICT_SEQ_FUN_NEXT)
            if (find_node(name) == nullptr && htable_locate(ent->valid_names, name) == nullptr)
                warn_unused("master.cf", name, value);
    }
}
