// cleanup_milter_edit.cpp - the edit requests of mail filters, carried out
// in place on the queue file just written: new records go at the end of
// the file and are linked into the reading order by overwriting
// placeholders, or the first record of a header, with pointer records.
// Every edit precedes the completion of the file, so a reader never sees
// a file with the complete mark that is partly edited.
#include "cleanup.h"
#include "is_header.h"
#include "mail_params.h"
#include "milter.h"
#include "msg.h"
#include "mymalloc.h"
#include "record.h"
#include "scoped.h"
#include "tok822.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>

// One stretch of the queue file that may hold body records.
struct CLEANUP_REGION {
    off_t start;      // first byte
    off_t len;        // size; 0 while open at the end of the file
    off_t write_offs; // where the next record goes
    CLEANUP_REGION *next;
};

namespace {

// One type byte, one length byte and 15 characters of text: 1 + 1 + 15 = 17. The fixed size lets
// one pointer overwrite another without touching the record behind it.
constexpr off_t POINTER_RECORD_SIZE = 17; // type, length, "%15ld"
constexpr ssize_t POINTER_TEXT_SIZE = 15;
// Both results are negative, so neither can be mistaken for a file offset. SEARCH_ERROR means that
// the error status has been set already; NOT_FOUND leaves the status alone.
constexpr off_t NOT_FOUND = -1;
constexpr off_t SEARCH_ERROR = -2;

CLEANUP_STATE *state_of(void *context) {
    return static_cast<CLEANUP_STATE *>(context);
}

// The status reply once output is no longer OK, else success.
const char *edit_result(CLEANUP_STATE *state) {
    return CLEANUP_OUT_OK(state) ? nullptr : cleanup_milter_error(state, 0);
}

// After a header edit: the reply of milter_header_checks, when they made
// one, else the status reply.
const char *header_edit_result(CLEANUP_STATE *state) {
    if (state->milter_hbc_reply && VSTRING_LEN(state->milter_hbc_reply) > 0)
        return vstring_str(state->milter_hbc_reply);
    return edit_result(state);
}

// errno is saved before the warning can change it. Zero becomes EIO, because cleanup_milter_error
// takes 0 to mean that flags are set already and panics when there are none.
const char *seek_error(CLEANUP_STATE *state, const char *what) {
    int err = errno;
    msg_warn("%s: %s file %s: %m", state->queue_id, what, cleanup_path);
    return cleanup_milter_error(state, err ? err : EIO);
}

bool seek_to(CLEANUP_STATE *state, off_t offset, int whence = SEEK_SET) {
    return vstream_fseek(state->dst, offset, whence) >= 0;
}

// Writes at the current stream position, so the caller seeks first. Blanks on the left fill the
// number to 15 places, and pointer_target skips them when reading.
void out_pointer(CLEANUP_STATE *state, off_t target) {
    cleanup_out_format(state, REC_TYPE_PTR, "%15ld", (long)target);
}

// Writes records at the end of the file, followed by a pointer to the
// placeholder's target; the placeholder becomes a pointer to them and the
// new back-pointer the next placeholder.
template <typename Writer>
const char *append_linked(CLEANUP_STATE *state, off_t *pt_offset, const off_t *pt_target,
                          const char *what, Writer write) {
    if (*pt_offset < 0)
        msg_panic("%s: no %s append pointer location", state->queue_id, what);
    if (*pt_target < 0)
        msg_panic("%s: no %s append pointer target", state->queue_id, what);
    if (!seek_to(state, 0, SEEK_END))
        return seek_error(state, "seek");
    // Suppose the placeholder at 500 points to 517 and the file ends at 900. Records of 40 bytes
    // go to 900, a pointer to 517 follows at 940, and 500 then points to 900. The next append
    // overwrites 940, so additions are read in the order in which they were made.
    off_t new_offset = cleanup_ftell(state);
    write();
    off_t next_placeholder = cleanup_ftell(state);
    out_pointer(state, *pt_target);
    // The placeholder is not touched until the new records and their back-pointer have gone out
    // without a reported error; until then the old chain stays in use.
    if (!CLEANUP_OUT_OK(state))
        return edit_result(state);
    if (!seek_to(state, *pt_offset))
        return seek_error(state, "seek");
    out_pointer(state, new_offset);
    *pt_offset = next_placeholder;
    return edit_result(state);
}

void header_text(VSTRING *buf, const char *name, const char *space, const char *value) {
    vstring_sprintf(buf, "%s:%s%s", name, space, value);
}

// ---- Header search ----

struct FOUND {
    off_t offset; // of the header's first record (or the pointer to it)
    int type;     // of that record
    off_t after;  // position after that record and its padding
};

bool is_text(int type) {
    return type == REC_TYPE_NORM || type == REC_TYPE_CONT;
}

off_t pointer_target(const VSTRING *buf) {
    return (off_t)strtol(vstring_str(buf), nullptr, 10);
}

// Reads the next record of the content in reading order: pointers are
// followed (the last one is remembered in *ptr_offset, ptr_buf when
// given) and padding is skipped. Returns the type and sets *offset to the
// record's own offset; 0 at the header append point.
int read_content(CLEANUP_STATE *state, VSTRING *buf, off_t *offset, off_t *ptr_offset,
                 VSTRING *ptr_buf) {
    for (;;) {
        *offset = vstream_ftell(state->dst);
        if (*offset < 0)
            return REC_TYPE_ERROR;
        // Tested before reading, because the placeholder at this offset would otherwise be
        // followed into the body, and the search would take body lines for headers.
        if (*offset == state->append_hdr_pt_offset)
            return 0;
        int type = rec_get_raw(state->dst, buf, 0, REC_FLAG_NONE);
        if (type == REC_TYPE_PTR) {
            off_t target = pointer_target(buf);
            if (ptr_offset) {
                *ptr_offset = *offset;
                // buf is about to receive the record behind the pointer, so the pointer's text is
                // copied for an insert that may have to move it.
                vstring_strcpy(ptr_buf, vstring_str(buf));
            }
            // A target of 0 links nowhere yet; reading simply goes on with the record after the
            // pointer.
            if (target > 0 && !seek_to(state, target))
                return REC_TYPE_ERROR;
            continue;
        }
        if (type == REC_TYPE_DTXT)
            continue;
        return type;
    }
}

off_t read_failed(CLEANUP_STATE *state) {
    int err = errno;
    msg_warn("%s: read file %s: %m", state->queue_id, cleanup_path);
    cleanup_milter_set_error(state, err ? err : EIO);
    return SEARCH_ERROR;
}

// Finds the index-th header, counted from 1 and optionally by name, in reading order from
// data_offset, so earlier edits are taken into account. On success buf holds the record to be
// displaced, found says where to overwrite, and the stream stands where cleanup_find_header_end
// continues.
off_t cleanup_find_header_start(CLEANUP_STATE *state, long index, const char *name, VSTRING *buf,
                                FOUND *found, bool allow_ptr_backup, int skip_headers) {
    if (index < 1)
        msg_panic("%s: bad header index %ld", state->queue_id, index);
    if (msg_verbose)
        msg_info("%s: index %ld name \"%s\"", state->queue_id, index, name ? name : "(none)");
    if (!seek_to(state, state->data_offset)) {
        (void)seek_error(state, "seek");
        return SEARCH_ERROR;
    }
    vstring_ptr ptr_buf(vstring_alloc(POINTER_TEXT_SIZE + 1));
    off_t ptr_offset = -1;
    int prev_type = REC_TYPE_NORM;
    size_t name_len = name ? strlen(name) : 0;

    for (;;) {
        off_t offset;
        int type = read_content(state, buf, &offset, allow_ptr_backup ? &ptr_offset : nullptr,
                                ptr_buf.get());
        if (type < 0)
            return read_failed(state);
        if (!is_text(type))
            return NOT_FOUND;
        const char *text = vstring_str(buf);
        // A record after REC_TYPE_CONT is the rest of a long line, whatever byte it begins with,
        // and a leading blank or tab marks a folded line. Neither may be counted as a header of
        // its own.
        bool starts_header = prev_type != REC_TYPE_CONT && *text != ' ' && *text != '\t';
        prev_type = type;
        if (starts_header) {
            ssize_t len = is_header_buf(text, (ssize_t)VSTRING_LEN(buf));
            if (len == 0)
                return NOT_FOUND;
            // A skipped header uses up no index, whatever its name. With one header to skip and
            // index 1 for "Received", a file that begins with two Received headers yields the
            // second.
            if (skip_headers > 0) {
                --skip_headers;
            } else if ((name == nullptr ||
                        ((size_t)len == name_len && strncasecmp(text, name, name_len) == 0)) &&
                       --index == 0) {
                found->offset = offset;
                found->type = type;
                // A text under 15 bytes is too short to be overwritten by a pointer record, so
                // padding has to follow it. The padding is read into temp2 because buf must keep
                // the header.
                if ((ssize_t)VSTRING_LEN(buf) < POINTER_TEXT_SIZE) {
                    if (rec_get_raw(state->dst, state->temp2, 0, REC_FLAG_NONE) != REC_TYPE_DTXT)
                        msg_panic("%s: short header without padding", state->queue_id);
                }
                // Past the padding too: the pointer that replaces the
                // record covers both.
                found->after = vstream_ftell(state->dst);
                // When a pointer led straight to this header, the pointer is reported in its
                // place. An insert then only redirects that pointer, and the displaced header
                // stays where it is.
                if (allow_ptr_backup && ptr_offset >= 0) {
                    found->offset = ptr_offset;
                    found->type = REC_TYPE_PTR;
                    vstring_strcpy(buf, vstring_str(ptr_buf.get()));
                }
                if (msg_verbose)
                    msg_info("%s: index %ld name %s type %d offset %ld", state->queue_id, index,
                             name ? name : "(none)", found->type, (long)found->offset);
                return found->offset;
            }
        }
        // A remembered pointer counts only for the record directly behind it, so it is forgotten
        // after each text record.
        ptr_offset = -1;
    }
}

// The offset of the record after the header whose first record was just
// found (the stream stands after it, or after its padding).
off_t cleanup_find_header_end(CLEANUP_STATE *state, VSTRING *buf, int first_type) {
    int prev_type = first_type;
    for (;;) {
        off_t offset;
        int type = read_content(state, buf, &offset, nullptr, nullptr);
        if (type < 0) {
            (void)read_failed(state);
            return -1;
        }
        // At the append point this is the placeholder's own offset. A pointer to it still leads to
        // headers that are appended later.
        if (type == 0 || !is_text(type))
            return offset;
        const char *text = vstring_str(buf);
        if (prev_type != REC_TYPE_CONT && *text != ' ' && *text != '\t')
            return offset;
        prev_type = type;
    }
}

// Writes the new header at the end; an insert also copies the record it
// displaces. Then the old record becomes a pointer to the new header.
const char *cleanup_patch_header(CLEANUP_STATE *state, const char *name, const char *space,
                                 const char *value, off_t old_offset, int old_type,
                                 const VSTRING *old_record, off_t next_offset) {
    vstring_ptr text(vstring_alloc(100));
    header_text(text.get(), name, space, value);
    if (msg_verbose)
        msg_info("%s: \"%s\" \"%s\" at %ld", state->queue_id, name, value, (long)old_offset);
    // The checks see the complete new header before anything is written, so when they drop it the
    // old header stays in place.
    if (!cleanup_milter_header_checks(state, text.get()))
        return header_edit_result(state);
    if (!seek_to(state, 0, SEEK_END))
        return seek_error(state, "seek");
    off_t new_offset = cleanup_ftell(state);
    cleanup_out_header(state, text.get());
    bool linked = false;
    // Only an insert gets here with a record. A displaced pointer is copied whole and already
    // leads on to its old target, so no further link is needed. A short text gets padding again,
    // since a later edit may have to overwrite the copy too.
    if (old_record) {
        ssize_t len = (ssize_t)VSTRING_LEN(old_record);
        cleanup_out(state, old_type, vstring_str(old_record), len);
        if (old_type == REC_TYPE_PTR) {
            linked = true;
        } else if (len < POINTER_TEXT_SIZE) {
            cleanup_out_padding(state, REC_TYPE_DTXT, POINTER_TEXT_SIZE - len);
        }
    }
    // Take a header at 600 whose first record ends at 660 and whose folded line ends at 690. An
    // insert has copied the first record and links to 660, so the folded line still follows; an
    // update links to 690 and leaves the whole old header out.
    if (!linked) {
        if (next_offset < 0)
            msg_panic("%s: bad reverse pointer %ld", state->queue_id, (long)next_offset);
        out_pointer(state, next_offset);
    }
    if (!CLEANUP_OUT_OK(state))
        return edit_result(state);
    if (!seek_to(state, old_offset))
        return seek_error(state, "seek");
    out_pointer(state, new_offset);
    return header_edit_result(state);
}

// ---- Addresses from filters ----

// The first address of an address list in internal form; false for none.
// A further address is reported as a request to "add multi-sender" etc.
bool first_address(CLEANUP_STATE *state, const char *list, VSTRING *out, const char *request) {
    std::unique_ptr<TOK822, free_with<tok822_free_tree>> tree(
        tok822_parse_limit(list, var_token_limit));
    if (!tree)
        return false;
    // The array holds pointers into the tree, so the tree must live until the address has been
    // converted. Being declared later, the array is freed first.
    std::unique_ptr<TOK822 *, free_with<myfree>> addrs(tok822_grep(tree.get(), TOK822_T_ADDRESS));
    TOK822 **addr = addrs.get();
    if (addr == nullptr || addr[0] == nullptr)
        return false;
    tok822_internalize(out, addr[0]->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    if (addr[1] != nullptr)
        msg_warn("%s: Milter request to %s: \"%s\"", state->queue_id, request, list);
    return true;
}

void ignore_args(CLEANUP_STATE *state, const char *function, const char *args) {
    if (args && *args)
        msg_warn("%s: %s: ignoring ESMTP arguments \"%.100s\"", state->queue_id, function, args);
}

// ---- Body regions ----

CLEANUP_REGION *region_new(off_t start, off_t len) {
    auto *rp = static_cast<CLEANUP_REGION *>(mymalloc(sizeof(CLEANUP_REGION)));
    *rp = CLEANUP_REGION{start, len, start, nullptr};
    return rp;
}

void region_append(CLEANUP_REGION **list, CLEANUP_REGION *regions) {
    while (*list)
        list = &(*list)->next;
    *list = regions;
}

// Takes the first free region of at least size bytes off the list and rewinds it; space beyond the
// request stays with that region. If none fits, a new one starts at the current end of the file
// with len 0, which marks it as free to grow.
CLEANUP_REGION *cleanup_region_open(CLEANUP_STATE *state, off_t size) {
    for (CLEANUP_REGION **rpp = &state->free_regions; *rpp; rpp = &(*rpp)->next) {
        CLEANUP_REGION *rp = *rpp;
        if (rp->len >= size) {
            *rpp = rp->next;
            rp->next = nullptr;
            rp->write_offs = rp->start;
            if (msg_verbose)
                msg_info("%s: done start %ld len %ld", state->queue_id, (long)rp->start,
                         (long)rp->len);
            return rp;
        }
        if (msg_verbose)
            msg_info("%s: skip start %ld len %ld < %ld", state->queue_id, (long)rp->start,
                     (long)rp->len, (long)size);
    }
    struct stat st;
    if (fstat(vstream_fileno(state->dst), &st) < 0)
        msg_fatal("%s: fstat file %s: %m", state->queue_id, cleanup_path);
    if (msg_verbose)
        msg_info("%s: done start %ld len %ld", state->queue_id, (long)st.st_size, 0L);
    return region_new(st.st_size, 0);
}

// A region that was open at the end of the file gets its size here, so a later body can reuse it
// within known bounds. A region of fixed size keeps it, even if only partly filled.
void cleanup_region_close(CLEANUP_STATE *state, CLEANUP_REGION *rp) {
    if (rp->len == 0) {
        rp->len = rp->write_offs - rp->start;
        if (msg_verbose)
            msg_info("%s: freeze start %ld len %ld", state->queue_id, (long)rp->start,
                     (long)rp->len);
    }
}

void free_list(CLEANUP_REGION *rp) {
    while (rp) {
        CLEANUP_REGION *next = rp->next;
        myfree(rp);
        rp = next;
    }
}

// Bytes that a line takes as records: split at line_length_limit, each
// piece with its type byte and one length byte per 7 bits.
off_t line_record_size(ssize_t len) {
    off_t total = 0;
    // The loop runs once even for an empty line, which takes 1 + 1 + 0 = 2 bytes. If the limit
    // allows 200 bytes in one piece, 200 >> 7 is 1, so two length bytes are needed: 1 + 2 + 200 =
    // 203.
    do {
        ssize_t piece = len > var_line_limit ? var_line_limit : len;
        off_t length_bytes = 1;
        for (ssize_t rest = piece >> 7; rest; rest >>= 7)
            ++length_bytes;
        total += 1 + length_bytes + piece;
        len -= piece;
    } while (len > 0);
    return total;
}

// Gives the space of the previous body back to the free list; the first time, that is the area
// between the header placeholder's target and xtra_offset. The header chain is then led to the
// first new region, where the stream is left for the first line.
void cleanup_body_edit_start(CLEANUP_STATE *state) {
    // Counting starts over from the header part, so a second replacement of the body does not add
    // to the size of the first.
    state->cont_length = state->body_offset - state->data_offset;
    if (state->body_regions == nullptr && state->free_regions == nullptr)
        state->body_regions = region_new(state->append_hdr_pt_target,
                                         state->xtra_offset - state->append_hdr_pt_target);
    region_append(&state->free_regions, state->body_regions);
    state->body_regions = nullptr;
    CLEANUP_REGION *rp = cleanup_region_open(state, POINTER_RECORD_SIZE);
    state->body_regions = state->curr_body_region = rp;
    if (!seek_to(state, state->append_hdr_pt_offset)) {
        (void)seek_error(state, "seek");
        return;
    }
    out_pointer(state, rp->start);
    // The remembered target has to move as well, or the next appended header would link back to
    // the replaced body.
    state->append_hdr_pt_target = rp->start;
    if (!seek_to(state, rp->start))
        (void)seek_error(state, "seek");
}

void cleanup_body_edit_write(CLEANUP_STATE *state, const char *line, ssize_t len) {
    CLEANUP_REGION *rp = state->curr_body_region;
    if (rp->len > 0) {
        // Room for a pointer is demanded with every line, so one still fits when the region is
        // left or finished. With 70 bytes free, a 50-byte line needs 52 + 17 = 69 and stays; a
        // 60-byte line needs 62 + 17 = 79 and goes to another region.
        off_t need = line_record_size(len) + POINTER_RECORD_SIZE;
        if (rp->start + rp->len - rp->write_offs < need) {
            // Added before the linking pointer is written, so cont_length counts lines but no
            // pointers.
            state->cont_length += rp->write_offs - rp->start;
            CLEANUP_REGION *next = cleanup_region_open(state, need);
            if (msg_verbose)
                msg_info("%s: link %ld -> %ld", state->queue_id, (long)rp->write_offs,
                         (long)next->start);
            out_pointer(state, next->start);
            rp->write_offs = cleanup_ftell(state);
            cleanup_region_close(state, rp);
            rp->next = next;
            state->curr_body_region = rp = next;
            if (!seek_to(state, rp->start)) {
                (void)seek_error(state, "seek");
                return;
            }
        }
    }
    cleanup_out(state, REC_TYPE_NORM, line, len);
    if (CLEANUP_OUT_OK(state))
        rp->write_offs = cleanup_ftell(state);
}

// Ends the body with a pointer to xtra_offset, which takes the reader past unused space in the
// region and on to the records after the content.
bool cleanup_body_edit_finish(CLEANUP_STATE *state) {
    CLEANUP_REGION *rp = state->curr_body_region;
    state->cont_length += rp->write_offs - rp->start;
    out_pointer(state, state->xtra_offset);
    if (CLEANUP_OUT_OK(state))
        rp->write_offs = cleanup_ftell(state);
    cleanup_region_close(state, rp);
    return CLEANUP_OUT_OK(state);
}

} // namespace

void cleanup_append_meta(CLEANUP_STATE *state) {
    (void)append_linked(state, &state->append_meta_pt_offset, &state->append_meta_pt_target, "meta",
                        [&] {
                            if (state->filter)
                                cleanup_out_string(state, REC_TYPE_FILT, state->filter);
                            if (state->redirect)
                                cleanup_out_string(state, REC_TYPE_RDR, state->redirect);
                        });
}

// The two lists own their regions. curr_body_region merely points into one of them, so it is
// cleared and not freed.
void cleanup_region_done(CLEANUP_STATE *state) {
    free_list(state->free_regions);
    free_list(state->body_regions);
    state->free_regions = state->body_regions = state->curr_body_region = nullptr;
}

// ---- The edit functions ----

const char *cleanup_add_header(void *context, const char *name, const char *space,
                               const char *value) {
    CLEANUP_STATE *state = state_of(context);
    vstring_ptr text(vstring_alloc(100));
    header_text(text.get(), name, space, value);
    if (!cleanup_milter_header_checks(state, text.get()))
        return header_edit_result(state);
    const char *result =
        append_linked(state, &state->append_hdr_pt_offset, &state->append_hdr_pt_target, "header",
                      [&] { cleanup_out_header(state, text.get()); });
    // A header that the checks reject or discard is still written, because they leave its text
    // unchanged; their verdict has to be picked up from milter_hbc_reply here.
    return result ? result : header_edit_result(state);
}

const char *cleanup_ins_header(void *context, long position, const char *name, const char *space,
                               const char *value) {
    CLEANUP_STATE *state = state_of(context);
    vstring_ptr buf(vstring_alloc(100));
    FOUND found{};
    // Positions 0 and 1 both mean before the first header, and a position past the last one falls
    // back to appending. No header is skipped here, unlike in an update or delete.
    off_t offset = cleanup_find_header_start(state, position > 1 ? position : 1, nullptr, buf.get(),
                                             &found, true, 0);
    if (offset == SEARCH_ERROR)
        return edit_result(state);
    if (offset == NOT_FOUND)
        return cleanup_add_header(context, name, space, value);
    // A displaced pointer brings its own link, so there is no offset to resume at, and -1 would
    // cause a panic if it were ever used. After a text record, reading resumes right behind it.
    off_t next = found.type == REC_TYPE_PTR ? -1 : found.after;
    return cleanup_patch_header(state, name, space, value, found.offset, found.type, buf.get(),
                                next);
}

namespace {

// The n-th header of that name that filters see, and where it ends.
enum class Lookup { found, missing, failed };
Lookup find_named_header(CLEANUP_STATE *state, long position, const char *name, FOUND *found,
                         off_t *end) {
    if (*name == 0)
        msg_panic("%s: null header name", state->queue_id);
    vstring_ptr buf(vstring_alloc(100));
    // One header is skipped, so position 1 is the first match after the top header. Backing up to
    // a pointer is turned off because the record to be replaced is the header itself.
    off_t offset = cleanup_find_header_start(state, position, name, buf.get(), found, false, 1);
    if (offset == SEARCH_ERROR)
        return Lookup::failed;
    if (offset == NOT_FOUND)
        return Lookup::missing;
    *end = cleanup_find_header_end(state, buf.get(), found->type);
    return *end < 0 ? Lookup::failed : Lookup::found;
}

} // namespace

const char *cleanup_upd_header(void *context, long position, const char *name, const char *space,
                               const char *value) {
    CLEANUP_STATE *state = state_of(context);
    FOUND found{};
    off_t end = -1;
    switch (find_named_header(state, position, name, &found, &end)) {
    case Lookup::failed:
        return edit_result(state);
    case Lookup::missing:
        return cleanup_add_header(context, name, space, value);
    case Lookup::found:
        break;
    }
    // Without an old record nothing is copied: the new header is written and linked to the end of
    // the old one.
    return cleanup_patch_header(state, name, space, value, found.offset, found.type, nullptr, end);
}

const char *cleanup_del_header(void *context, long position, const char *name) {
    CLEANUP_STATE *state = state_of(context);
    FOUND found{};
    off_t end = -1;
    switch (find_named_header(state, position, name, &found, &end)) {
    case Lookup::failed:
        return edit_result(state);
    case Lookup::missing:
        return nullptr;
    case Lookup::found:
        break;
    }
    if (!seek_to(state, found.offset))
        return seek_error(state, "seek");
    // A delete writes no new records; the first record of the header turns into a pointer past its
    // last one. Earlier continuation records stay in the file but are no longer reached.
    out_pointer(state, end);
    return edit_result(state);
}

const char *cleanup_chg_from(void *context, const char *sender, const char *args) {
    CLEANUP_STATE *state = state_of(context);
    ignore_args(state, "cleanup_chg_from", args);
    if (state->sender_pt_offset < 0)
        msg_panic("%s: no original sender record offset", state->queue_id);
    if (state->sender_pt_target < 0)
        msg_panic("%s: no post-sender record offset", state->queue_id);
    vstring_ptr addr(vstring_alloc(100));
    // A list without any address gives the null sender. sender_pt_offset is not moved afterwards,
    // so a second request overwrites the same pointer and the sender written by the first drops
    // out of the reading order.
    if (!first_address(state, sender, addr.get(), "add multi-sender"))
        vstring_strcpy(addr.get(), "");
    if (!seek_to(state, 0, SEEK_END))
        return seek_error(state, "seek");
    off_t new_offset = cleanup_ftell(state);
    cleanup_addr_sender(state, vstring_str(addr.get()));
    out_pointer(state, state->sender_pt_target);
    if (!CLEANUP_OUT_OK(state))
        return edit_result(state);
    if (!seek_to(state, state->sender_pt_offset))
        return seek_error(state, "seek");
    out_pointer(state, new_offset);
    return edit_result(state);
}

const char *cleanup_add_rcpt(void *context, const char *recipient) {
    CLEANUP_STATE *state = state_of(context);
    if (state->append_rcpt_pt_offset < 0)
        msg_panic("%s: no recipient append pointer location", state->queue_id);
    vstring_ptr addr(vstring_alloc(100));
    if (!first_address(state, recipient, addr.get(), "add multi-recipient")) {
        msg_warn("%s: ignoring attempt from Milter to add null recipient", state->queue_id);
        return edit_result(state);
    }
    return append_linked(state, &state->append_rcpt_pt_offset, &state->append_rcpt_pt_target,
                         "recipient",
                         [&] { cleanup_addr_bcc_dsn(state, vstring_str(addr.get()), nullptr, 0); });
}

const char *cleanup_add_rcpt_par(void *context, const char *recipient, const char *args) {
    ignore_args(state_of(context), "cleanup_add_rcpt_par", args);
    return cleanup_add_rcpt(context, recipient);
}

const char *cleanup_del_rcpt(void *context, const char *recipient) {
    CLEANUP_STATE *state = state_of(context);
    vstring_ptr addr(vstring_alloc(100));
    if (!first_address(state, recipient, addr.get(), "drop multi-recipient"))
        vstring_strcpy(addr.get(), "");
    // The scan starts at the top of the file and follows pointers, so recipients that filters
    // added earlier are found too. Each matching record is marked, not just the first.
    if (!seek_to(state, 0))
        return seek_error(state, "seek");

    vstring_ptr buf(vstring_alloc(100));
    std::string orig_rcpt;
    bool have_orig = false;
    int count = 0;
    while (CLEANUP_OUT_OK(state)) {
        off_t offset = vstream_ftell(state->dst);
        int type = rec_get_raw(state->dst, buf.get(), 0, REC_FLAG_NONE);
        if (type < 0) {
            (void)read_failed(state);
            break;
        }
        const char *data = vstring_str(buf.get());
        if (type == REC_TYPE_END)
            break;
        switch (type) {
        case REC_TYPE_PTR:
            if (off_t target = pointer_target(buf.get()); target > 0 && !seek_to(state, target))
                return seek_error(state, "seek");
            break;
        case REC_TYPE_MESG:
            // The message content is jumped over, and the search for recipients resumes with the
            // records after it.
            if (!seek_to(state, state->xtra_offset))
                return seek_error(state, "seek");
            break;
        case REC_TYPE_ORCP:
            orig_rcpt = data;
            have_orig = true;
            break;
        case REC_TYPE_DONE:
        case REC_TYPE_DRCP:
            have_orig = false;
            break;
        case REC_TYPE_RCPT: {
            // An original recipient applies to the next recipient record only, and a done or
            // deleted one uses it up as well. If the original is "info" and the record says "bob",
            // a request to drop "info" matches, while one for "bob" does not.
            const char *match = have_orig && !orig_rcpt.empty() ? orig_rcpt.c_str() : data;
            have_orig = false;
            if (strcmp(match, vstring_str(addr.get())) != 0)
                break;
            // Marking the record moves the stream, so the position behind it is saved first. Only
            // the type byte changes, so the record keeps its size and offsets elsewhere stay
            // valid.
            off_t resume = vstream_ftell(state->dst);
            if (rec_put_type(state->dst, REC_TYPE_DRCP, offset) < 0) {
                int err = errno;
                msg_warn("%s: write queue file: %m", state->queue_id);
                return cleanup_milter_error(state, err ? err : EIO);
            }
            ++count;
            if (!seek_to(state, resume))
                return seek_error(state, "seek");
            break;
        }
        default:
            break;
        }
    }
    if (msg_verbose)
        msg_info("%s: deleted %d records for recipient \"%s\"", state->queue_id, count,
                 vstring_str(addr.get()));
    return edit_result(state);
}

const char *cleanup_repl_body(void *context, int command, VSTRING *buf) {
    CLEANUP_STATE *state = state_of(context);
    switch (command) {
    case MILTER_BODY_START:
        cleanup_body_edit_start(state);
        // The new body replaces everything from the header placeholder's target on, including the
        // empty line that separates headers from body, so that line is written first.
        if (CLEANUP_OUT_OK(state))
            cleanup_body_edit_write(state, "", 0);
        break;
    case MILTER_BODY_LINE:
        cleanup_body_edit_write(state, vstring_str(buf), (ssize_t)VSTRING_LEN(buf));
        break;
    case MILTER_BODY_END:
        (void)cleanup_body_edit_finish(state);
        break;
    default:
        msg_panic("%s: bad command: %d", state->queue_id, command);
    }
    return edit_result(state);
}
