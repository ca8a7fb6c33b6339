// milter.cpp - the filter list: one call per event for all filters, the
// macro values each filter gets, and the hand-over of the live filters.
#include "milter.h"

#include "attr.h"
#include "milter8.h"
#include "msg.h"
#include "mymalloc.h"
#include "rec_type.h"
#include "record.h"
#include "scoped.h"
#include "stringops.h"

#include <cstring>
#include <memory>

namespace {

// Commas and white space both separate names, in filter lists as well as in macro lists.
constexpr const char *NAME_SEPARATORS = " ,\t\r\n";

// The eight stages, as members of MILTER_MACROS.
using macro_member = char *MILTER_MACROS::*;

// The macro values of one event for every filter: the list-wide values
// are looked up at most once per event and shared.
class event_macros {
public:
    // Nothing is looked up here. The lookup waits until a filter asks, so an event without filters
    // costs none.
    event_macros(MILTERS *milters, macro_member member) : milters_(milters), member_(member) {}

    // The values for milter m (valid until the next call or the end of
    // the event).
    ARGV *for_milter(MILTER *m) {
        // A filter's own list of names replaces the list-wide one for this stage. A missing or
        // empty own list falls back to the shared values.
        const char *own = m->macros ? m->macros->*member_ : nullptr;
        if (own != nullptr && *own != 0) {
            // reset() frees the values of the previous filter that had its own list, which is what
            // limits the lifetime of the returned pointer.
            own_values_.reset(milter_macro_lookup(milters_, own));
            return own_values_.get();
        }
        if (!shared_done_) {
            const char *names = milters_->macros ? milters_->macros->*member_ : nullptr;
            if (names != nullptr && *names != 0)
                shared_values_.reset(milter_macro_lookup(milters_, names));
            // A separate flag is needed because the result can be null, without names or without a
            // lookup function; testing the pointer would repeat the lookup for each filter.
            shared_done_ = true;
        }
        return shared_values_.get();
    }

private:
    MILTERS *milters_;
    macro_member member_;
    bool shared_done_ = false;
    argv_ptr shared_values_;
    argv_ptr own_values_;
};

} // namespace

// Builds the list in the order of the names, which is also the order in which events reach the
// filters. The list takes over macros, and milter_free() releases it. With null names the list is
// empty, which is how milter_receive() starts.
MILTERS *milter_new(const char *names, int conn_timeout, int cmd_timeout, int msg_timeout,
                    const char *protocol, const char *def_action, MILTER_MACROS *macros) {
    auto *milters = static_cast<MILTERS *>(mymalloc(sizeof(MILTERS)));
    // Zeroing leaves all callbacks null, and milter_macro_lookup() tests for that until
    // milter_macro_callback() is called.
    memset(static_cast<void *>(milters), 0, sizeof(*milters));
    milters->macros = macros;
    // tail points at the link to fill next, first the list head and then each filter's next field,
    // so appending needs no special case for the first filter.
    MILTER **tail = &milters->milter_list;
    if (names != nullptr) {
        std::unique_ptr<char, free_with<myfree>> saved(mystrdup(names));
        // mystrtok() advances cp and writes into the text, so the copy is split and saved keeps
        // the start for freeing.
        char *cp = saved.get();
        while (char *name = mystrtok(&cp, NAME_SEPARATORS)) {
            *tail = milter8_create(name, conn_timeout, cmd_timeout, msg_timeout, protocol,
                                   def_action, milters);
            tail = &(*tail)->next;
        }
    }
    return milters;
}

// Must be called before events that need macros; until then each lookup gives null.
void milter_macro_callback(MILTERS *milters, MILTER_MAC_LOOKUP_FN lookup, void *context) {
    milters->mac_lookup = lookup;
    milters->mac_context = context;
}

// Stores the functions through which filters change the message. All of them share chg_context,
// which is separate from the context of the macro lookup.
void milter_edit_callback(MILTERS *milters, MILTER_ADD_HEADER_FN add_header,
                          MILTER_EDIT_HEADER_FN upd_header, MILTER_EDIT_HEADER_FN ins_header,
                          MILTER_DEL_HEADER_FN del_header, MILTER_EDIT_FROM_FN chg_from,
                          MILTER_EDIT_RCPT_FN add_rcpt, MILTER_EDIT_RCPT_PAR_FN add_rcpt_par,
                          MILTER_EDIT_RCPT_FN del_rcpt, MILTER_EDIT_BODY_FN repl_body,
                          void *context) {
    milters->add_header = add_header;
    milters->upd_header = upd_header;
    milters->ins_header = ins_header;
    milters->del_header = del_header;
    milters->chg_from = chg_from;
    milters->add_rcpt = add_rcpt;
    milters->add_rcpt_par = add_rcpt_par;
    milters->del_rcpt = del_rcpt;
    milters->repl_body = repl_body;
    milters->chg_context = context;
}

// Gives a new array of alternating names and values that the caller must free, or null without a
// lookup function. For the names "a, b", with a set to "1" and b empty, the array holds "a" and
// "1".
ARGV *milter_macro_lookup(MILTERS *milters, const char *macro_names) {
    static const char myname[] = "milter_macro_lookup";
    if (milters->mac_lookup == nullptr)
        return nullptr;
    ARGV *values = argv_alloc(10);
    std::unique_ptr<char, free_with<myfree>> saved(mystrdup(macro_names));
    char *cp = saved.get();
    while (char *name = mystrtok(&cp, NAME_SEPARATORS)) {
        if (msg_verbose)
            msg_info("%s: \"%s\"", myname, name);
        // A null result means that the macro has no value; it is left out of the array and is not
        // an error.
        const char *value = milters->mac_lookup(name, milters->mac_context);
        if (msg_verbose)
            msg_info("%s: result \"%s\"", myname, value ? value : "(null)");
        // An empty value reads as no value to the filter: it is not sent.
        if (value != nullptr && *value != 0)
            argv_add(values, name, value, (char *)nullptr);
    }
    // Ends the array with a null pointer, also when no macro had a value.
    argv_terminate(values);
    return values;
}

// Asks the filters in list order and returns the first reply that is not null; the filters after
// it do not see the event. A null result means that no filter objected. The helo, mail, rcpt, data
// and unknown events follow the same pattern, each with the macros of its own stage.
const char *milter_conn_event(MILTERS *milters, const char *client_name, const char *client_addr,
                              const char *client_port, unsigned addr_family) {
    if (msg_verbose)
        msg_info("report connect to all milters");
    // The object lives as long as the call, so macro values are looked up afresh for every event.
    event_macros macros(milters, &MILTER_MACROS::conn_macros);
    for (MILTER *m = milters->milter_list; m; m = m->next)
        if (const char *resp = m->conn_event(m, client_name, client_addr, client_port, addr_family,
                                             macros.for_milter(m)))
            return resp;
    return nullptr;
}

const char *milter_helo_event(MILTERS *milters, const char *helo_name, int esmtp) {
    if (msg_verbose)
        msg_info("report helo to all milters");
    event_macros macros(milters, &MILTER_MACROS::helo_macros);
    for (MILTER *m = milters->milter_list; m; m = m->next)
        if (const char *resp = m->helo_event(m, helo_name, esmtp, macros.for_milter(m)))
            return resp;
    return nullptr;
}

const char *milter_mail_event(MILTERS *milters, const char **argv) {
    if (msg_verbose)
        msg_info("report sender to all milters");
    event_macros macros(milters, &MILTER_MACROS::mail_macros);
    for (MILTER *m = milters->milter_list; m; m = m->next)
        if (const char *resp = m->mail_event(m, argv, macros.for_milter(m)))
            return resp;
    return nullptr;
}

// The flags describe the recipient, while the flags in each filter say what that filter wants to
// hear about.
const char *milter_rcpt_event(MILTERS *milters, int flags, const char **argv) {
    if (msg_verbose)
        msg_info("report recipient to all milters (flags=0x%x)", static_cast<unsigned>(flags));
    event_macros macros(milters, &MILTER_MACROS::rcpt_macros);
    for (MILTER *m = milters->milter_list; m; m = m->next) {
        // Filters that did not ask for rejected recipients are passed over before any macro lookup
        // is made for them.
        if ((flags & MILTER_FLAG_RCPT_REJECTED) && !(m->flags & MILTER_FLAG_WANT_RCPT_REJ))
            continue;
        if (const char *resp = m->rcpt_event(m, argv, macros.for_milter(m)))
            return resp;
    }
    return nullptr;
}

const char *milter_data_event(MILTERS *milters) {
    if (msg_verbose)
        msg_info("report data to all milters");
    event_macros macros(milters, &MILTER_MACROS::data_macros);
    for (MILTER *m = milters->milter_list; m; m = m->next)
        if (const char *resp = m->data_event(m, macros.for_milter(m)))
            return resp;
    return nullptr;
}

const char *milter_unknown_event(MILTERS *milters, const char *command) {
    if (msg_verbose)
        msg_info("report unknown command to all milters");
    event_macros macros(milters, &MILTER_MACROS::unk_macros);
    for (MILTER *m = milters->milter_list; m; m = m->next)
        if (const char *resp = m->unknown_event(m, command, macros.for_milter(m)))
            return resp;
    return nullptr;
}

// Takes no macros and no arguments: it just asks each filter for its present reply and stops at
// the first one.
const char *milter_other_event(MILTERS *milters) {
    if (msg_verbose)
        msg_info("query milter states for other event");
    for (MILTER *m = milters->milter_list; m; m = m->next)
        if (const char *resp = m->other_event(m))
            return resp;
    return nullptr;
}

// Each filter gets the whole content before the next one starts, and the first reply ends the
// inspection.
const char *milter_message(MILTERS *milters, VSTREAM *qfile, off_t data_offset) {
    if (msg_verbose)
        msg_info("inspect content by all milters");
    // Two objects are needed because both sets of values are passed in one call. With a single
    // object, the second lookup for a filter with its own names would free the first result.
    event_macros eoh_macros(milters, &MILTER_MACROS::eoh_macros);
    event_macros eod_macros(milters, &MILTER_MACROS::eod_macros);
    for (MILTER *m = milters->milter_list; m; m = m->next) {
        if (const char *resp = m->message(m, qfile, data_offset, eoh_macros.for_milter(m),
                                          eod_macros.for_milter(m)))
            return resp;
    }
    return nullptr;
}

// Reaches every filter; there is no reply that could end the loop early.
void milter_abort(MILTERS *milters) {
    if (msg_verbose)
        msg_info("abort all milters");
    for (MILTER *m = milters->milter_list; m; m = m->next)
        m->abort(m);
}

// As with an abort, all filters are told, whatever they answered to earlier events.
void milter_disc_event(MILTERS *milters) {
    if (msg_verbose)
        msg_info("disconnect event to all milters");
    for (MILTER *m = milters->milter_list; m; m = m->next)
        m->disc_event(m);
}

void milter_free(MILTERS *milters) {
    if (msg_verbose)
        msg_info("free all milters");
    for (MILTER *m = milters->milter_list, *next; m; m = next) {
        // The link is read first, because the filter's memory is gone after the call.
        next = m->next;
        m->free(m);
    }
    // The list owns the list-wide macros, whether they came from milter_new() or from
    // receive_all().
    if (milters->macros)
        milter_macros_free(milters->macros);
    myfree(milters);
}

// ---- Hand-over ----

namespace {

int send_count(VSTREAM *stream, int count) {
    if (msg_verbose)
        msg_info("send %d milters", count);
    // rec_fprintf() gives back the record type on success; any other result counts as a failure.
    return rec_fprintf(stream, REC_TYPE_MILT_COUNT, "%d", count) == REC_TYPE_MILT_COUNT ? 0 : -1;
}

// Sends the count, the list-wide macros and then each active filter, and waits for the receiver's
// status. The order must match milter_receive() and receive_all().
int send_all(MILTERS *milters, VSTREAM *stream) {
    int count = 0;
    // Only active filters are counted: with three filters of which one is inactive, the count is 2
    // and two filters follow. The sending loop applies the same test, so the receiver gets as many
    // as announced.
    for (MILTER *m = milters->milter_list; m; m = m->next)
        if (m->active(m))
            ++count;
    if (send_count(stream, count) < 0)
        return -1;
    // The receiver neither reads macros nor sends a status for a count of 0, so waiting for an
    // answer here would hang.
    if (count == 0)
        return vstream_fflush(stream) == 0 ? 0 : -1;
    // The receiver expects macros whenever the count is above 0, so a list without any sends an
    // empty set.
    MILTER_MACROS empty{};
    MILTER_MACROS *macros = milters->macros ? milters->macros : &empty;
    if (attr_print0(stream, ATTR_FLAG_MORE, SEND_ATTR_FUNC(milter_macros_print, macros),
                    ATTR_TYPE_END) != 0)
        return -1;
    for (MILTER *m = milters->milter_list; m; m = m->next)
        if (m->active(m) && m->send(m, stream) < 0)
            return -1;
    // Success needs both exactly one attribute read and a status of 0; a lost connection fails the
    // first test, so status is not examined then.
    unsigned status;
    if (attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_INT("status", &status), ATTR_TYPE_END) !=
            1 ||
        status != 0)
        return -1;
    return 0;
}

} // namespace

int milter_send(MILTERS *milters, VSTREAM *stream) {
    if (send_all(milters, stream) < 0) {
        msg_warn("cannot send milters to service %s", VSTREAM_PATH(stream));
        return -1;
    }
    return 0;
}

// Announces an empty list whatever filters exist, using the same count record as a real hand-over.
int milter_dummy(MILTERS *, VSTREAM *stream) {
    if (send_count(stream, 0) < 0) {
        msg_warn("cannot send milters to service %s", VSTREAM_PATH(stream));
        return -1;
    }
    return 0;
}

namespace {

bool receive_all(MILTERS *milters, VSTREAM *stream, int count) {
    // Attached to the list before the scan, so that milter_free() also releases them when the scan
    // fails.
    milters->macros = milter_macros_alloc(MILTER_MACROS_ALLOC_ZERO);
    if (attr_scan0(stream, ATTR_FLAG_STRICT | ATTR_FLAG_MORE,
                   RECV_ATTR_FUNC(milter_macros_scan, milters->macros), ATTR_TYPE_END) != 1)
        return false;
    MILTER **tail = &milters->milter_list;
    for (int n = 0; n < count; ++n) {
        MILTER *m = milter8_receive(stream, milters);
        if (m == nullptr)
            return false;
        *tail = m;
        // Each filter is linked as soon as it arrives. If a later one fails, milter_free() still
        // finds those received before it.
        tail = &m->next;
    }
    // The status goes out after the last filter has arrived, and the flush is needed because the
    // sender is waiting for it.
    return attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_INT("status", 0), ATTR_TYPE_END) == 0 &&
           vstream_fflush(stream) == 0;
}

} // namespace

// The count comes from the caller, which has already read it; this function starts with the
// macros. It returns a list that the caller must free, or null after a failed transfer.
MILTERS *milter_receive(VSTREAM *stream, int count) {
    if (msg_verbose)
        msg_info("receive %d milters", count);
    MILTERS *milters = milter_new(nullptr, 0, 0, 0, nullptr, nullptr, nullptr);
    // With a count of 0 nothing more is on the stream, and the empty list is a valid result,
    // distinct from the null of a failure.
    if (count < 1)
        return milters;
    if (!receive_all(milters, stream, count)) {
        msg_warn("cannot receive milters via service %s socket", VSTREAM_PATH(stream));
        milter_free(milters);
        return nullptr;
    }
    return milters;
}
