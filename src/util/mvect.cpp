// mvect.cpp - growable arrays of fixed-size elements.
#include "mvect.h"

#include "msg.h"
#include "mymalloc.h"

// The MVECT itself must come from mymalloc(), since mvect_free() releases it along with the array.
char *mvect_alloc(MVECT *vect, int elsize, int nelm, MVECT_FN init_fn, MVECT_FN wipe_fn) {
    if (elsize <= 0 || nelm <= 0)
        msg_panic("mvect_alloc: bad request: elsize %d nelm %d", elsize, nelm);
    vect->elsize = elsize;
    vect->nelm = nelm;
    vect->init_fn = init_fn;
    vect->wipe_fn = wipe_fn;
    vect->ptr = static_cast<char *>(mymalloc(static_cast<ssize_t>(elsize) * nelm));
    if (init_fn)
        init_fn(vect->ptr, nelm);
    return vect->ptr;
}

char *mvect_realloc(MVECT *vect, int nelm) {
    if (nelm > vect->nelm) {
        int old_nelm = vect->nelm;
        // At least doubles, so repeated small requests stay cheap: from 8, a request for 9 gives
        // 16 and one for 20 gives 20.
        int new_nelm = nelm > 2 * old_nelm ? nelm : 2 * old_nelm;
        vect->ptr = static_cast<char *>(
            myrealloc(vect->ptr, static_cast<ssize_t>(vect->elsize) * new_nelm));
        vect->nelm = new_nelm;
        // Computed from the new ptr, as the array may have moved. Growing 4 to 8 passes element 4
        // and count 4.
        if (vect->init_fn)
            vect->init_fn(vect->ptr + static_cast<ssize_t>(old_nelm) * vect->elsize,
                          new_nelm - old_nelm);
    }
    return vect->ptr;
}

char *mvect_free(MVECT *vect) {
    if (vect->wipe_fn)
        vect->wipe_fn(vect->ptr, vect->nelm);
    myfree(vect->ptr);
    myfree(vect);
    return nullptr;
}
