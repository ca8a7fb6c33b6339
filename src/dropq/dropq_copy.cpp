// dropq_copy.cpp - the record loop of the posting command.
#include "dropq_copy.h"

#include "msg.h"
#include "rec_attr_map.h"
#include "rec_type.h"
#include "record.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// One string per segment: its first letter ends the segment and opens
// the next; the rest are the other types the segment allows.
constexpr const char *segments[] = {"MFSRVAin", "XLN", "EAR", ""};

struct attr_rule {
    const char *name;
    const char *const *values; // allowed values, null-terminated; null: any value
};

constexpr const char *encodings[] = {"7bit", "8bit", "", nullptr};
constexpr const char *contexts[] = {"local", "remote", nullptr};
// Only the trace requests that a user may make: verification (-bv) and a
// delivery report (-v). Other bits, such as the probe of the verification
// service, would make agents report to the system's own services.
constexpr const char *trace_requests[] = {"512", "1024", nullptr};

constexpr attr_rule attr_rules[] = {
    {.name = "encoding", .values = encodings},
    {.name = "envelope_id", .values = nullptr},
    {.name = "notify_flags", .values = nullptr},
    {.name = "rewrite_context", .values = contexts},
    {.name = "trace_flags", .values = trace_requests},
};

bool listed(const char *const *values, const char *value) {
    for (; *values != nullptr; values++)
        if (strcmp(*values, value) == 0)
            return true;
    return false;
}

// Copies one attribute record, dropping what a user may not set; -1 when
// the write fails.
int copy_attr(VSTREAM *out, VSTRING *buf, long uid) {
    std::string saved(vstring_str(buf), VSTRING_LEN(buf));
    char *name;
    char *value;

    if (const char *err = split_nameval(vstring_str(buf), &name, &value)) {
        msg_warn("uid=%ld: ignoring malformed record: %s: %.200s", uid, err, saved.c_str());
        return 0;
    }
    if (!dropq_attr_allowed(name, value)) {
        msg_warn("uid=%ld: ignoring attribute record: %.200s=%.200s", uid, name, value);
        return 0;
    }
    return rec_fprintf(out, REC_TYPE_ATTR, "%s=%s", name, value) < 0 ? -1 : 0;
}

// After a failed write: reads up to the end record or the end of input so
// that the client gets its answer; only a malformed record still counts.
int drain(VSTREAM *in, VSTRING *buf, ssize_t limit_bytes) {
    for (;;) {
        int type = rec_get_raw(in, buf, limit_bytes, REC_FLAG_NONE);
        if (type == REC_TYPE_ERROR)
            return DROPQ_COPY_MALFORMED;
        if (type == REC_TYPE_EOF || type == REC_TYPE_END)
            return DROPQ_COPY_WRITE_ERROR;
    }
}

} // namespace

bool dropq_attr_allowed(const char *name, const char *value) {
    for (const attr_rule &rule : attr_rules)
        if (strcmp(rule.name, name) == 0)
            return rule.values == nullptr || listed(rule.values, value);
    return rec_attr_map(name) != 0;
}

DROPQ_COPY dropq_copy(VSTREAM *in, VSTREAM *out, long uid, ssize_t limit_bytes) {
    DROPQ_COPY copy = {};
    VSTRING *buf = vstring_alloc(100);
    const char *const *segment = segments;

    for (;;) {
        int type = rec_get_raw(in, buf, limit_bytes, REC_FLAG_NONE);
        if (type == REC_TYPE_EOF) {
            copy.result = DROPQ_COPY_EOF;
            break;
        }
        if (type == REC_TYPE_ERROR) {
            copy.result = DROPQ_COPY_MALFORMED;
            break;
        }
        if (type == 0 || strchr(*segment, type) == nullptr) {
            copy.result = DROPQ_COPY_UNEXPECTED;
            copy.bad_type = type;
            break;
        }
        if (type == **segment)
            segment++;
        if (type == REC_TYPE_FROM)
            copy.senders++;
        else if (type == REC_TYPE_RCPT)
            copy.recipients++;
        int written = type == REC_TYPE_ATTR
                          ? copy_attr(out, buf, uid)
                          : rec_put(out, type, vstring_str(buf), (ssize_t)VSTRING_LEN(buf));
        if (written < 0) {
            copy.write_errno = errno;
            copy.result =
                type == REC_TYPE_END ? DROPQ_COPY_WRITE_ERROR : drain(in, buf, limit_bytes);
            break;
        }
        if (type == REC_TYPE_END) {
            copy.result = DROPQ_COPY_DONE;
            break;
        }
    }
    vstring_free(buf);
    return copy;
}
