// flush_log.h - reading one fast-flush log: a queue id per line.
#pragma once

#include <functional>

struct VSTREAM;

// Ids kept for the duplicate check of one log; later ids go unchecked.
inline constexpr int FLUSH_DUP_FILTER_SIZE = 10000;

// Reads the log on fp (named path in warnings) to its end and calls
// handle once for each valid queue id, a repeated id only once while the
// duplicate filter has room. An invalid id is warned and skipped. Returns
// the number of lines read, valid or not.
int flush_log_read(VSTREAM *fp, const char *path,
                   const std::function<void(const char *queue_id)> &handle);
