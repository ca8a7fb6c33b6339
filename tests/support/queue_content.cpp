// queue_content.cpp - queue files holding message content.
#include "queue_content.h"

#include "rec_type.h"
#include "record.h"
#include "vstream.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// Builds record lists, writes them to a fresh queue file and supplies a read function that fails
// on purpose. The list from content_of_lines can go straight to open_queue_content, which returns
// the stream rewound to the first record.
std::vector<queue_record> content_of_lines(const std::vector<std::string> &lines) {
    std::vector<queue_record> records;
    for (const std::string &line : lines)
        records.emplace_back(REC_TYPE_NORM, line);
    records.emplace_back(REC_TYPE_XTRA, "");
    records.emplace_back(REC_TYPE_END, "");
    return records;
}

VSTREAM *open_queue_content(const std::string &path, const std::vector<queue_record> &records) {
    (void)unlink(path.c_str());
    VSTREAM *fp = vstream_fopen(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fp == nullptr)
        abort();
    for (const queue_record &r : records)
        rec_put(fp, r.first, r.second.data(), static_cast<ssize_t>(r.second.size()));
    if (vstream_fflush(fp) != 0 || vstream_fseek(fp, 0, SEEK_SET) != 0)
        abort();
    return fp;
}

ssize_t failing_read(int, void *, size_t, int, void *context) {
    // The context pointer is itself the errno value, not an address: a context made from 5 sets
    // errno to 5.
    errno = static_cast<int>(reinterpret_cast<intptr_t>(context));
    return -1;
}
