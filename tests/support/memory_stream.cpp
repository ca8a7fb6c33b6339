// memory_stream.cpp - streams over bytes for the unit tests.
#include "memory_stream.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// Turns stream output into a string through a pipe, and a string into a stream through a memory
// file. written_by reads only after the writer has returned, so the output has to fit in the
// pipe's buffer.
std::string written_by(const std::function<void(VSTREAM *)> &write) {
    int fds[2];
    if (pipe(fds) < 0)
        abort();
    VSTREAM *fp = vstream_fdopen(fds[1], O_WRONLY);
    vstream_control(fp, CA_VSTREAM_CTL_PATH("test_output"), CA_VSTREAM_CTL_END);
    write(fp);
    // Closing flushes the stream and drops the last write end; without that the read loop would
    // never see end of input.
    vstream_fclose(fp);
    std::string bytes;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        bytes.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return bytes;
}

VSTREAM *stream_of(const std::string &bytes) {
    int fd = memfd_create("memory_stream", MFD_CLOEXEC);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        abort();
    VSTREAM *fp = vstream_fdopen(fd, O_RDONLY);
    vstream_control(fp, CA_VSTREAM_CTL_PATH("test_input"), CA_VSTREAM_CTL_END);
    return fp;
}
