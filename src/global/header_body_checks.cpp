// header_body_checks.cpp - the administrator's header and body checks.
#include "header_body_checks.h"

#include "dict.h"
#include "is_header.h"
#include "mime_state.h"
#include "msg.h"
#include "mymalloc.h"
#include "rec_type.h"
#include "stringops.h"

#include <cstring>

char hbc_checks_error[] = "header or body check error";
char hbc_checks_unknown[] = "unknown header or body check action";

namespace {

// The command word of an action and its argument text.
struct hbc_action {
    const char *cmd;
    ssize_t cmd_len;
    const char *args;

    explicit hbc_action(const char *value)
        : cmd(value), cmd_len(static_cast<ssize_t>(strcspn(value, " \t"))),
          args(value + cmd_len + strspn(value + cmd_len, " \t")) {}

    bool is(const char *word) const {
        return cmd_len == static_cast<ssize_t>(strlen(word)) &&
               fix_strncasecmp(cmd, word, cmd_len) == 0;
    }
};

// Everything one check needs to apply the action it found.
struct hbc_site {
    void *context;
    const HBC_CALL_BACKS *cb;
    const char *map_class;
    const char *where; // "header" or "body"
    char *text;
    ssize_t len;
    off_t offset;

    bool is_header_check() const { return strcmp(where, "header") == 0; }

    void log(const char *action, const char *arg) const {
        if (cb->logger)
            cb->logger(context, action, where, text, arg);
    }
};

// Text that a header check adds must itself be a header, or the message
// would gain a body line in its header block.
bool bad_header_text(const hbc_site &site, const char *cmd, const char *args) {
    if (!site.is_header_check() || is_header(args) != 0)
        return false;
    msg_warn("bad %s header text \"%s\" in %s map -- need \"headername: headervalue\"", cmd, args,
             site.map_class);
    return true;
}

char *hbc_action_apply(const hbc_site &site, const char *value) {
    hbc_action action(value);

    if (site.cb->extend) {
        char *result = site.cb->extend(site.context, action.cmd, action.cmd_len, action.args,
                                       site.where, site.text, site.len, site.offset);
        if (result != HBC_CHECKS_STAT_UNKNOWN)
            return result;
    }
    if (action.is("WARN")) {
        site.log("warning", action.args);
    } else if (action.is("INFO")) {
        site.log("info", action.args);
    } else if (action.is("REPLACE")) {
        if (*action.args == 0) {
            msg_warn("REPLACE action without text in %s map", site.map_class);
        } else if (!bad_header_text(site, "REPLACE", action.args)) {
            site.log("replace", action.args);
            return mystrdup(action.args);
        }
    } else if (action.is("PREPEND") && site.cb->prepend) {
        if (*action.args == 0) {
            msg_warn("PREPEND action without text in %s map", site.map_class);
        } else if (!bad_header_text(site, "PREPEND", action.args)) {
            site.log("prepend", action.args);
            site.cb->prepend(site.context, REC_TYPE_NORM, action.args,
                             static_cast<ssize_t>(strlen(action.args)), site.offset);
        }
    } else if (action.is("IGNORE")) {
        return HBC_CHECKS_STAT_IGNORE;
    } else if (!action.is("DUNNO") && !action.is("OK")) {
        msg_warn("unsupported command in %s map: %s", site.map_class, value);
    }
    return site.text;
}

char *hbc_check(const hbc_site &site, MAPS *maps) {
    if (maps == nullptr)
        return site.text;
    const char *value = maps_find(maps, site.text, 0);
    if (value != nullptr)
        return hbc_action_apply(site, value);
    return maps->error ? HBC_CHECKS_STAT_ERROR : site.text;
}

HBC_CHECKS *hbc_checks_alloc(const HBC_CALL_BACKS *call_backs) {
    HBC_CHECKS *hbc = static_cast<HBC_CHECKS *>(mymalloc(sizeof(*hbc)));
    hbc->call_backs = call_backs;
    for (HBC_MAP_INFO &info : hbc->map_info)
        info = {.map_class = nullptr, .maps = nullptr};
    return hbc;
}

void hbc_map_info_set(HBC_MAP_INFO *info, const char *name, const char *value) {
    info->map_class = mystrdup(name);
    info->maps = *value ? maps_create(name, value, DICT_FLAG_LOCK) : nullptr;
}

} // namespace

HBC_CHECKS *
hbc_header_checks_create(const char *header_checks_name, const char *header_checks_value,
                         const char *mime_header_checks_name, const char *mime_header_checks_value,
                         const char *nested_header_checks_name,
                         const char *nested_header_checks_value, const HBC_CALL_BACKS *call_backs) {
    if (*header_checks_value == 0 && *mime_header_checks_value == 0 &&
        *nested_header_checks_value == 0)
        return nullptr;
    HBC_CHECKS *hbc = hbc_checks_alloc(call_backs);
    hbc_map_info_set(&hbc->map_info[MIME_HDR_PRIMARY - 1], header_checks_name, header_checks_value);
    hbc_map_info_set(&hbc->map_info[MIME_HDR_MULTIPART - 1], mime_header_checks_name,
                     mime_header_checks_value);
    hbc_map_info_set(&hbc->map_info[MIME_HDR_NESTED - 1], nested_header_checks_name,
                     nested_header_checks_value);
    return hbc;
}

HBC_CHECKS *hbc_body_checks_create(const char *body_checks_name, const char *body_checks_value,
                                   const HBC_CALL_BACKS *call_backs) {
    if (*body_checks_value == 0)
        return nullptr;
    HBC_CHECKS *hbc = hbc_checks_alloc(call_backs);
    hbc_map_info_set(&hbc->map_info[0], body_checks_name, body_checks_value);
    return hbc;
}

char *hbc_header_checks(void *context, HBC_CHECKS *hbc, int header_class,
                        const HEADER_OPTS *hdr_opts, VSTRING *header, off_t offset) {
    if (msg_verbose)
        msg_info("hbc_header_checks: '%.30s'", vstring_str(header));
    if (hdr_opts && (hdr_opts->flags & HDR_BIT_MIME))
        header_class = MIME_HDR_MULTIPART;
    if (header_class < MIME_HDR_FIRST || header_class > MIME_HDR_LAST)
        msg_panic("hbc_header_checks: bad header class %d", header_class);
    const HBC_MAP_INFO &info = hbc->map_info[header_class - 1];
    hbc_site site{.context = context,
                  .cb = hbc->call_backs,
                  .map_class = info.map_class,
                  .where = "header",
                  .text = vstring_str(header),
                  .len = VSTRING_LEN(header),
                  .offset = offset};
    return hbc_check(site, info.maps);
}

char *hbc_body_checks(void *context, HBC_CHECKS *hbc, char *line, ssize_t len, off_t offset) {
    if (msg_verbose)
        msg_info("hbc_body_checks: '%.30s'", line);
    const HBC_MAP_INFO &info = hbc->map_info[0];
    hbc_site site{.context = context,
                  .cb = hbc->call_backs,
                  .map_class = info.map_class,
                  .where = "body",
                  .text = line,
                  .len = len,
                  .offset = offset};
    return hbc_check(site, info.maps);
}

void _hbc_checks_free(HBC_CHECKS *hbc, ssize_t len) {
    for (ssize_t n = 0; n < len; ++n) {
        if (hbc->map_info[n].maps)
            maps_free(hbc->map_info[n].maps);
        if (hbc->map_info[n].map_class)
            myfree(hbc->map_info[n].map_class);
    }
    myfree(hbc);
}
