// dict_nisplus.cpp - the "nisplus" table type: nis_list on a query built
// from the table's template.
#include "dict_nisplus.h"

#include "dict_nis_private.h"
#include "dict_private.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstring.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// dict has to stay the first member: lookup and close cast the DICT pointer back to this type.
struct DICT_NISPLUS {
    DICT dict;
    char *template_; // the query, "%s" standing for the quoted key
    int column;      // entry column to answer, counted from 0
};

// nis_list flags: follow links and the table's search path.
constexpr unsigned nisplus_list_flags = FOLLOW_LINKS | FOLLOW_PATH;

// Shared by the NIS+ tables of the process, allocated by the first lookup and kept when a table
// closes. An answer points into result, so the next successful lookup, even on another table,
// overwrites it.
VSTRING *quoted_key;
VSTRING *query;
VSTRING *result;

// Bytes that the NIS+ name syntax cannot carry: controls, DEL, and the
// C1 range.
bool nisplus_unprintable(unsigned char ch) {
    return ch < 0x20 || ch == 0x7f || (ch >= 0x80 && ch <= 0x9f);
}

// The key in double quotes, a double quote inside doubled.
void nisplus_quote(VSTRING *buf, const char *key) {
    // The key a"b comes out as "a""b", so a quote in the key cannot end the quoted text early.
    VSTRING_RESET(buf);
    VSTRING_ADDCH(buf, '"');
    for (const char *cp = key; *cp; cp++) {
        if (*cp == '"')
            VSTRING_ADDCH(buf, '"');
        VSTRING_ADDCH(buf, *cp);
    }
    VSTRING_ADDCH(buf, '"');
    VSTRING_TERMINATE(buf);
}

// The template with each "%s" replaced by the quoted key; any other text,
// "%" included, is copied as it is.
void nisplus_expand(VSTRING *buf, const char *tmpl, const char *quoted) {
    VSTRING_RESET(buf);
    for (const char *cp = tmpl; *cp; cp++) {
        // A "%" at the very end is followed by the terminator and is copied. Inserted text is not
        // scanned again, so "%s" inside the key stays as it is.
        if (cp[0] == '%' && cp[1] == 's') {
            vstring_strcat(buf, quoted);
            cp++;
        } else {
            VSTRING_ADDCH(buf, *cp);
        }
    }
    VSTRING_TERMINATE(buf);
}

// Needs a reply with exactly one object, which the caller has checked. The value is copied into
// result because the reply is freed before the lookup returns.
const char *nisplus_answer(DICT_NISPLUS *dp, const nis_result *reply) {
    const nis_object *obj = NIS_RES_OBJECT(reply);
    // An entry of two columns gives 1; one without columns gives -1, which no column number
    // passes.
    int max_col = static_cast<int>(obj->EN_data.en_cols.en_cols_len) - 1;

    if (dp->column > max_col)
        msg_fatal("requested column %d > max column %d in table %s", dp->column, max_col,
                  dp->dict.name);
    // A column without a value answers with an empty string, unlike the null of a missing key.
    const char *value = ENTRY_VAL(obj, dp->column);
    vstring_strncpy(result, value ? value : "", value ? ENTRY_LEN(obj, dp->column) : 0);
    if (msg_verbose)
        msg_info("%s: %s, column %d -> %s", "dict_nisplus_lookup", vstring_str(query), dp->column,
                 vstring_str(result));
    return vstring_str(result);
}

const char *dict_nisplus_lookup(DICT *dict, const char *key) {
    DICT_NISPLUS *dp = reinterpret_cast<DICT_NISPLUS *>(dict);
    const char *value = nullptr;

    dict->error = DICT_ERR_NONE;
    if (quoted_key == nullptr) {
        quoted_key = vstring_alloc(100);
        query = vstring_alloc(100);
        result = vstring_alloc(100);
    }
    key = dict_fixed_key(dict, key);
    // Checked before anything is sent: such a key returns null with no error set, as if it were
    // absent.
    for (const char *cp = key; *cp; cp++) {
        if (nisplus_unprintable(static_cast<unsigned char>(*cp))) {
            msg_warn("map %s:%s: lookup key with non-printing character 0x%x: "
                     "ignoring this request",
                     dict->type, dict->name, static_cast<unsigned char>(*cp));
            return nullptr;
        }
    }
    nisplus_quote(quoted_key, key);
    nisplus_expand(query, dp->template_, vstring_str(quoted_key));

    nis_result *reply =
        dict_nis_client.list(vstring_str(query), nisplus_list_flags, nullptr, nullptr);
    // A null reply is handled as NIS_NOMEMORY and ends in the default case, so the cases that read
    // the reply do have one.
    nis_error status = reply ? reply->status : NIS_NOMEMORY;
    switch (status) {
    case NIS_SUCCESS:
    case NIS_S_SUCCESS:
        // A success status may still carry none or several objects; both are warned about and
        // answered as not found, without a retry.
        if (NIS_RES_NUMOBJ(reply) == 1)
            value = nisplus_answer(dp, reply);
        else
            msg_warn("ambiguous match (%d results) for %s in NIS+ map %s: ignoring this request",
                     static_cast<int>(NIS_RES_NUMOBJ(reply)), key, dict->name);
        break;
    case NIS_NOTFOUND:
    case NIS_S_NOTFOUND:
    case NIS_PARTIAL:
        if (msg_verbose)
            msg_info("%s: not found: query %s", "dict_nisplus_lookup", vstring_str(query));
        break;
    // Any other status leaves open whether the key exists, so the error tells the caller to retry.
    default:
        msg_warn("lookup %s, NIS+ map %s: %s", key, dict->name, nis_sperrno(status));
        dict->error = DICT_ERR_RETRY;
        break;
    }
    if (reply)
        dict_nis_client.free_result(reply);
    return value;
}

void dict_nisplus_close(DICT *dict) {
    DICT_NISPLUS *dp = reinterpret_cast<DICT_NISPLUS *>(dict);
    myfree(dp->template_);
    dict_free(dict);
}

// The column after ".:": digits only, at least 1; -1 when it is not.
int nisplus_column(const char *field) {
    // Cleared because strtol sets errno on overflow but does not reset it. alldig refuses what
    // strtol would let pass, such as "1x"; an empty field converts to 0 and fails the lower bound.
    // "0001" is column 1.
    errno = 0;
    long column = strtol(field, nullptr, 10);
    if (!alldig(field) || errno == ERANGE || column < 1 || column > INT_MAX)
        return -1;
    return static_cast<int>(column);
}

} // namespace

// Returns the query template, which the caller must free, or null for a bad column. "[a=%s];t.:2"
// gives "[a=%s],t." and column 2; without ".:" the column is 1.
char *dict_nisplus_parse_name(const char *name, int *column) {
    // "," separates the parts of a NIS+ name but not those of ours.
    char *tmpl = mystrdup(name);
    for (char *cp = tmpl; (cp = strchr(cp, ';')) != nullptr; cp++)
        *cp = ',';
    *column = 1;
    if (char *col_field = strstr(tmpl, ".:")) {
        // The dot stays as the end of the NIS+ name; just the colon is overwritten, and the digits
        // behind it are still there to be read.
        col_field[1] = 0;
        if ((*column = nisplus_column(col_field + 2)) < 0) {
            myfree(tmpl);
            return nullptr;
        }
    }
    return tmpl;
}

DICT *dict_nisplus_open(const char *name, int open_flags, int dict_flags) {
    const char *myname = "dict_nisplus_open";

    if ((open_flags & O_ACCMODE) != O_RDONLY)
        return dict_surrogate(DICT_TYPE_NISPLUS, name, open_flags, dict_flags,
                              "%s:%s map requires O_RDONLY access mode", DICT_TYPE_NISPLUS, name);

    int column;
    char *tmpl = dict_nisplus_parse_name(name, &column);
    if (tmpl == nullptr)
        msg_fatal("bad column field in NIS+ map name: %s", name);
    if (msg_verbose)
        msg_info("%s: opened NIS+ table %s for column %d", myname, tmpl, column);

    auto *dp =
        reinterpret_cast<DICT_NISPLUS *>(dict_alloc(DICT_TYPE_NISPLUS, name, sizeof(DICT_NISPLUS)));
    dp->dict.lookup = dict_nisplus_lookup;
    dp->dict.close = dict_nisplus_close;
    dp->template_ = tmpl;
    dp->column = column;
    return dict_system_open_done(&dp->dict, dict_flags);
}
