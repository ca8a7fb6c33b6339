// mvect.h - a growable array of fixed-size elements.
//
// The caller provides the MVECT structure; the optional callbacks get the
// first element of a range and the number of elements in it.
#pragma once

typedef void (*MVECT_FN)(char *first, int count);

struct MVECT {
    char *ptr;        // element storage
    int elsize;       // bytes per element
    int nelm;         // number of elements
    MVECT_FN init_fn; // called on new elements, or null
    MVECT_FN wipe_fn; // called on all elements before release, or null
};

// Stores the settings, allocates elsize * nelm bytes, calls init_fn on
// them and returns the storage.
char *mvect_alloc(MVECT *vect, int elsize, int nelm, MVECT_FN init_fn, MVECT_FN wipe_fn);

// Grows the storage when nelm exceeds the current count, to the larger of
// nelm and twice the count, calling init_fn on the new elements only.
// Returns the storage, which may have moved.
char *mvect_realloc(MVECT *vect, int nelm);

// Calls wipe_fn on all elements, frees the storage and the MVECT itself
// (which therefore must come from mymalloc()). Returns a null pointer.
char *mvect_free(MVECT *vect);
