// dbm_raw - a dbm database read and written with the bare ndbm calls,
// without the table layer, to show exactly what the tables hold.
//
//   dbm_raw fetch FILE   for each key line on standard input: "1 VALUE"
//                        (stored with a null byte), "0 VALUE" (without),
//                        or "-" (absent)
//   dbm_raw store FILE   stores each "KEY<TAB>VALUE" line with null bytes,
//                        in a new database (the baseline of a build)
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gdbm.h>
#include <string>

extern "C" {
#include <ndbm.h>
}

namespace {

std::string fetch_value(DBM *db, const std::string &key, bool with_null) {
    datum k = {.dptr = const_cast<char *>(key.c_str()),
               .dsize = (int)(key.size() + (with_null ? 1 : 0))};
    datum v = dbm_fetch(db, k);
    if (v.dptr == nullptr)
        return {};
    std::string value(v.dptr, (size_t)v.dsize);
    if (!value.empty() && value.back() == 0)
        value.pop_back();
    return value.empty() ? std::string(" ") : value;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: dbm_raw fetch|store FILE\n");
        return 2;
    }
    bool store = strcmp(argv[1], "store") == 0;
    DBM *db = dbm_open(argv[2], store ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY, 0644);
    if (db == nullptr) {
        perror(argv[2]);
        return 1;
    }
    char line[4096];
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        line[strcspn(line, "\n")] = 0;
        if (store) {
            char *tab = strchr(line, '\t');
            if (tab == nullptr)
                continue;
            *tab = 0;
            datum k = {.dptr = line, .dsize = (int)strlen(line) + 1};
            datum v = {.dptr = tab + 1, .dsize = (int)strlen(tab + 1) + 1};
            if (dbm_store(db, k, v, DBM_REPLACE) != 0) {
                perror("dbm_store");
                return 1;
            }
        } else {
            std::string with = fetch_value(db, line, true);
            std::string without = fetch_value(db, line, false);
            if (!with.empty())
                printf("1 %s\n", with.c_str());
            else if (!without.empty())
                printf("0 %s\n", without.c_str());
            else
                printf("-\n");
        }
    }
    dbm_close(db);
    return 0;
}
