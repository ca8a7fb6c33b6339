// schedd_queue_files.h - queue files for the queue managers' unit tests,
// written in "active" of the current queue tree.
#pragma once

#include "mail_queue.h"
#include "rec_type.h"
#include "record.h"
#include "vstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using Records = std::vector<std::pair<int, std::string>>;

// Writes a queue file in "active" with a size record that tells where the
// content is, how many recipients there are (done ones included) and the
// read flags; returns the offset of each record.
inline std::vector<off_t> write_queue_file(const char *id, const Records &records,
                                           long rflags = 0) {
    VSTREAM *fp = mail_queue_open(MAIL_QUEUE_ACTIVE, id, O_CREAT | O_TRUNC | O_RDWR, 0700);
    EXPECT_NE(fp, nullptr);
    std::vector<off_t> offsets;
    off_t data_offset = 0, extra_offset = 0;
    int nrcpt = 0;
    rec_fprintf(fp, REC_TYPE_SIZE, "%15ld %15ld %15ld %15ld %15ld", 0L, 0L, 0L, 0L, 0L);
    for (const auto &[type, data] : records) {
        offsets.push_back(vstream_ftell(fp));
        if (type == REC_TYPE_XTRA)
            extra_offset = vstream_ftell(fp);
        nrcpt += type == REC_TYPE_RCPT || type == REC_TYPE_DONE || type == REC_TYPE_DRCP;
        rec_put(fp, type, data.data(), static_cast<ssize_t>(data.size()));
        if (type == REC_TYPE_MESG)
            data_offset = vstream_ftell(fp);
    }
    vstream_fseek(fp, 0, SEEK_SET);
    long size = static_cast<long>(extra_offset - data_offset);
    rec_fprintf(fp, REC_TYPE_SIZE, "%15ld %15ld %15ld %15ld %15ld", size,
                static_cast<long>(data_offset), static_cast<long>(nrcpt), rflags, size);
    EXPECT_EQ(vstream_fclose(fp), 0);
    return offsets;
}

inline Records envelope(int nrcpt, Records extra = {}) {
    Records r = {{REC_TYPE_TIME, "1700000000 5"}, {REC_TYPE_FROM, "s@example.test"}};
    r.insert(r.end(), extra.begin(), extra.end());
    for (int i = 0; i < nrcpt; i++)
        r.push_back({REC_TYPE_RCPT, "r" + std::to_string(i) + "@x.test"});
    r.insert(
        r.end(),
        {{REC_TYPE_MESG, ""}, {REC_TYPE_NORM, "body"}, {REC_TYPE_XTRA, ""}, {REC_TYPE_END, ""}});
    return r;
}
