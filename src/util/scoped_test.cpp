// scoped_test.cpp - owning handles release what they hold, also when a
// stream exception unwinds through them.
#include "mymalloc.h"
#include "netstring.h"
#include "scoped.h"
#include "stringops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

int values_freed;

void count_and_free(void *value) {
    values_freed++;
    myfree(value);
}

VSTREAM *dev_null() {
    return vstream_fdopen(open("/dev/null", O_RDWR), O_RDWR);
}

// The frame that a protocol error leaves: everything it allocated is in a
// handle, and the sanitizer build reports any leak.
void read_request(VSTREAM *stream, int *fd_seen) {
    vstring_ptr buf(vstring_alloc(10));
    argv_ptr words(argv_split("a b c", " "));
    htable_ptr_with<count_and_free> table(htable_create(10));
    htable_enter(table.get(), "x", mystrdup("1"));
    htable_enter(table.get(), "y", mystrdup("2"));
    vstream_ptr side(dev_null());
    *fd_seen = vstream_fileno(side.get());
    std::unique_ptr<char, free_with<myfree>> copy(mystrdup("text"));
    netstring_get(stream, buf.get(), 100);
    ADD_FAILURE() << "the read at end of input must leave through the stream";
}

TEST(scoped, stream_exception_releases_every_handle) {
    VSTREAM *stream = dev_null();
    netstring_setup(stream, 10);
    values_freed = 0;
    int fd_seen = -1;
    EXPECT_EQ(vstream_setjmp(stream, [&] { read_request(stream, &fd_seen); }), NETSTRING_ERR_EOF);
    EXPECT_EQ(values_freed, 2);
    ASSERT_GE(fd_seen, 0);
    EXPECT_EQ(fcntl(fd_seen, F_GETFD), -1) << "the stream's descriptor was left open";
    vstream_fclose(stream);
}

TEST(scoped, table_without_value_function_leaves_values_alone) {
    char value[] = "mine";
    {
        htable_ptr table(htable_create(10));
        htable_enter(table.get(), "k", value);
    }
    EXPECT_STREQ(value, "mine");
}

} // namespace
