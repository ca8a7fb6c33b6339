// tok822_tree.cpp - walking the top level of a token list.
#include "mymalloc.h"
#include "tok822.h"

// Selects tokens by type from a doubly linked token list, following only next or prev, so child
// lists are not entered. To tok822_apply and tok822_grep type 0 stands for any token, while the
// two find functions compare it literally.
int tok822_apply(TOK822 *tree, int type, TOK822_ACTION action) {
    for (TOK822 *tp = tree; tp; tp = tp->next) {
        if (type == 0 || tp->type == type) {
            if (int result = action(tp))
                return result;
        }
    }
    return 0;
}

TOK822 **tok822_grep(TOK822 *tree, int type) {
    ssize_t count = 0;

    for (TOK822 *tp = tree; tp; tp = tp->next)
        if (type == 0 || tp->type == type)
            count++;
    // The extra slot holds the closing null, so even no match gives a list to free.
    TOK822 **list = static_cast<TOK822 **>(mymalloc(sizeof(*list) * (count + 1)));
    ssize_t n = 0;
    for (TOK822 *tp = tree; tp; tp = tp->next)
        if (type == 0 || tp->type == type)
            list[n++] = tp;
    list[n] = nullptr;
    return list;
}

TOK822 *tok822_find_type(TOK822 *head, int op) {
    TOK822 *tp = head;

    while (tp && tp->type != op)
        tp = tp->next;
    return tp;
}

TOK822 *tok822_rfind_type(TOK822 *tail, int op) {
    TOK822 *tp = tail;

    while (tp && tp->type != op)
        tp = tp->prev;
    return tp;
}
