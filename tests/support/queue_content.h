// queue_content.h - queue files holding message content, for the tests of
// the delivery helpers: a list of records written to a file, and streams
// over it positioned at the content.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct VSTREAM;

// One record: type and data.
using queue_record = std::pair<char, std::string>;

// The content records of lines (each an N record), then the X record.
std::vector<queue_record> content_of_lines(const std::vector<std::string> &lines);

// Writes the records to a new file path (replacing any), mode 0600, and opens it read-write (so
// that a test can see it marked corrupt) at offset 0; the caller closes it.
VSTREAM *open_queue_content(const std::string &path, const std::vector<queue_record> &records);

// A read function for a queue-file stream that fails every read with the
// errno held (as an int) in the stream's context.
ssize_t failing_read(int fd, void *buf, size_t len, int timeout, void *context);
