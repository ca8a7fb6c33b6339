// mail_scan_dir.cpp - walk one queue, hash subdirectories included.
#include "mail_scan_dir.h"

#include "scan_dir.h"

char *mail_scan_dir_next(SCAN_DIR *scan) {
    for (;;) {
        char *name = scan_dir_next(scan);
        if (name == nullptr) {
            // An exhausted directory is popped and the scan resumes in its parent.
            if (scan_dir_pop(scan) == nullptr)
                return nullptr;
            continue;
        }
        // A one-character name is a hash level: "A" is entered, "A1B2" returned.
        if (name[1] == 0) {
            scan_dir_push(scan, name);
            continue;
        }
        return name;
    }
}
