// tok822_node.cpp - allocation and linking of address tokens.
#include "mymalloc.h"
#include "tok822.h"

namespace {

// Operator tokens have their character code as type, below TOK822_T_ATOM, and carry no text;
// address containers and group starts hold none either.
bool has_text(int type) {
    return type >= TOK822_T_ATOM && type != TOK822_T_ADDRESS && type != TOK822_T_GROUP;
}

// Gives every token from tp to the end of its list the owner `owner`;
// returns the last token.
TOK822 *own_to_end(TOK822 *tp, TOK822 *owner) {
    for (;;) {
        tp->owner = owner;
        if (tp->next == nullptr)
            return tp;
        tp = tp->next;
    }
}

// Gives every token after tp the owner `owner`; returns the last token.
TOK822 *own_after(TOK822 *tp, TOK822 *owner) {
    while (tp->next != nullptr) {
        tp = tp->next;
        tp->owner = owner;
    }
    return tp;
}

} // namespace

// A null strval gives a text token an empty buffer to fill; for other types strval is ignored and
// vstr stays null.
TOK822 *tok822_alloc(int type, const char *strval) {
    TOK822 *tp = static_cast<TOK822 *>(mymalloc(sizeof(*tp)));

    tp->type = type;
    tp->vstr = nullptr;
    if (has_text(type)) {
        tp->vstr = vstring_alloc(10);
        vstring_strcpy(tp->vstr, strval ? strval : "");
    }
    tp->prev = tp->next = tp->head = tp->tail = tp->owner = nullptr;
    return tp;
}

// Frees this one token and its text, but neither unlinks it nor touches its sub-list.
TOK822 *tok822_free(TOK822 *tp) {
    if (tp->vstr)
        vstring_free(tp->vstr);
    myfree(tp);
    return nullptr;
}

// Splices the whole list headed by t2 in after t1: with a, c and the list b, d the result is a, b,
// d, c, and d is returned. A container's tail is not updated here, so tok822_sub_append stores the
// returned token.
TOK822 *tok822_append(TOK822 *t1, TOK822 *t2) {
    TOK822 *next = t1->next;
    TOK822 *last = own_to_end(t2, t1->owner);

    t1->next = t2;
    t2->prev = t1;
    last->next = next;
    if (next)
        next->prev = last;
    return last;
}

TOK822 *tok822_prepend(TOK822 *t1, TOK822 *t2) {
    TOK822 *prev = t1->prev;
    TOK822 *last = own_to_end(t2, t1->owner);

    if (prev)
        prev->next = t2;
    t2->prev = prev;
    last->next = t1;
    t1->prev = last;
    return last;
}

// Returns the last token of the front part, or null when tp was already first. The head and tail
// of a container stay as they were.
TOK822 *tok822_cut_before(TOK822 *tp) {
    TOK822 *prev = tp->prev;

    if (prev) {
        prev->next = nullptr;
        tp->prev = nullptr;
    }
    return prev;
}

TOK822 *tok822_cut_after(TOK822 *tp) {
    TOK822 *next = tp->next;

    if (next) {
        next->prev = nullptr;
        tp->next = nullptr;
    }
    return next;
}

TOK822 *tok822_unlink(TOK822 *tp) {
    TOK822 *prev = tp->prev;
    TOK822 *next = tp->next;

    if (prev)
        prev->next = next;
    if (next)
        next->prev = prev;
    tp->prev = tp->next = nullptr;
    return prev;
}

TOK822 *tok822_sub_append(TOK822 *t1, TOK822 *t2) {
    if (t1->head) {
        t1->tail = tok822_append(t1->tail, t2);
    } else {
        t1->head = t2;
        // The first token keeps the owner it came with; only those after it get t1.
        t1->tail = own_after(t2, t1);
    }
    return t1->tail;
}

TOK822 *tok822_sub_prepend(TOK822 *t1, TOK822 *t2) {
    if (t1->head) {
        TOK822 *last = tok822_prepend(t1->head, t2);
        t1->head = t2;
        return last;
    }
    t1->head = t2;
    return t1->tail = own_after(t2, t1);
}

// Returns the old tail, which is the far end of the detached list that starts at t2.
TOK822 *tok822_sub_keep_before(TOK822 *t1, TOK822 *t2) {
    TOK822 *tail = t1->tail;

    if ((t1->tail = tok822_cut_before(t2)) == nullptr)
        t1->head = nullptr;
    return tail;
}

TOK822 *tok822_sub_keep_after(TOK822 *t1, TOK822 *t2) {
    TOK822 *head = t1->head;

    if ((t1->head = tok822_cut_after(t2)) == nullptr)
        t1->tail = nullptr;
    return head;
}

TOK822 *tok822_free_tree(TOK822 *tp) {
    while (tp) {
        // The link must be read before tp is freed.
        TOK822 *next = tp->next;

        if (tp->head)
            tok822_free_tree(tp->head);
        tok822_free(tp);
        tp = next;
    }
    return nullptr;
}
