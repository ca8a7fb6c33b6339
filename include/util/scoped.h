// scoped.h - owning handles for the library's objects.
//
// A protocol layer leaves a broken dialogue through the stream exception
// (vstream_longjmp()), which unwinds every frame between the failing read
// and the jump point. What those frames allocated is released only when a
// handle owns it: hold strings, vectors, tables and streams in these
// handles, not in raw pointers, in any code that a stream exception can
// cross.
//
//     vstring_ptr reply(vstring_alloc(100));
//     argv_ptr words(argv_split(vstring_str(reply.get()), " "));
//     std::unique_ptr<char, free_with<myfree>> copy(mystrdup(text));
//
// A handle releases with the library's own function and ignores its
// result: a caller that must know whether the last output reached the
// descriptor closes the stream itself, with vstream_fclose(ptr.release()).
#pragma once

#include "argv.h"
#include "htable.h"
#include "vstream.h"
#include "vstring.h"

#include <memory>

// A deleter that calls Free(p); the result of Free is dropped.
template <auto Free> struct free_with {
    void operator()(auto *ptr) const noexcept { (void)Free(ptr); }
};

using vstring_ptr = std::unique_ptr<VSTRING, free_with<vstring_free>>;
using argv_ptr = std::unique_ptr<ARGV, free_with<argv_free>>;

// Closes the stream and its descriptor(s). Not for a stream of
// vstream_popen(), whose child vstream_pclose() must reap.
using vstream_ptr = std::unique_ptr<VSTREAM, free_with<vstream_fclose>>;

// Frees the table with htable_free(table, ValueFree), so ValueFree (myfree,
// or the values' own function) also releases every value.
template <HTABLE_FREE_FN ValueFree> struct htable_free_with {
    void operator()(HTABLE *table) const noexcept { htable_free(table, ValueFree); }
};

template <HTABLE_FREE_FN ValueFree>
using htable_ptr_with = std::unique_ptr<HTABLE, htable_free_with<ValueFree>>;

// A table that does not own its values.
using htable_ptr = htable_ptr_with<nullptr>;
