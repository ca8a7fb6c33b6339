// mail_conf_table_testing.h - checks of parameter tables for unit tests:
// every record names a parameter and a target no other record uses, its
// bounds are in order (0 is no bound) and its default lies within them.
// Defaults with $ references, and those given by functions, depend on
// other parameters and are not judged.
#pragma once

#include "conv_time.h"
#include "mail_conf.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

// One object gathers findings over all add calls, so a name or target repeated in two tables of
// different types is still noticed. Findings are collected as text and do not stop the run; the
// caller adds its tables first and then reads problems().
class param_table_check {
public:
    void add(const CONFIG_STR_TABLE *table) { add_strings(table); }

    void add(const CONFIG_RAW_TABLE *table) { add_strings(table); }

    void add(const CONFIG_STR_FN_TABLE *table) { add_bounded(table); }

    void add(const CONFIG_RAW_FN_TABLE *table) { add_bounded(table); }

    void add(const CONFIG_INT_FN_TABLE *table) { add_bounded(table); }

    void add(const CONFIG_LONG_FN_TABLE *table) { add_bounded(table); }

    void add(const CONFIG_NINT_FN_TABLE *table) { add_bounded(table); }

    // Boolean records carry no bounds and a function default is not judged, so the check passed
    // here is empty and add_each does all the work.
    void add(const CONFIG_BOOL_FN_TABLE *table) {
        add_each(table, [](auto &) {});
    }

    void add(const CONFIG_NBOOL_FN_TABLE *table) {
        add_each(table, [](auto &) {});
    }

    void add(const CONFIG_INT_TABLE *table) { add_numbers(table); }

    void add(const CONFIG_LONG_TABLE *table) { add_numbers(table); }

    void add(const CONFIG_BOOL_TABLE *table) {
        add_each(table, [this](const CONFIG_BOOL_TABLE &r) {
            if (r.defval != 0 && r.defval != 1)
                problem(r.name, "default is not 0 or 1");
        });
    }

    // Letter case is ignored, so "YES" passes, while "1" or "true" is reported.
    void add(const CONFIG_NBOOL_TABLE *table) {
        add_each(table, [this](const CONFIG_NBOOL_TABLE &r) {
            if (!has_reference(r.defval) && strcasecmp(r.defval, "yes") != 0 &&
                strcasecmp(r.defval, "no") != 0)
                problem(r.name, "default is not yes or no");
        });
    }

    void add(const CONFIG_TIME_TABLE *table) {
        add_each(table, [this](const CONFIG_TIME_TABLE &r) {
            add_bounds(r.name, r.min, r.max);
            // The bounds have been compared by now, so a default with references skips only the
            // checks of its own value.
            if (has_reference(r.defval))
                return;
            size_t len = strlen(r.defval);
            int seconds;
            // The length test must come first, because len - 1 would index before an empty string.
            // The last letter doubles as the default unit given to conv_time: "2m" yields 120,
            // which is then compared with the bounds in seconds.
            if (len == 0 || !isalpha(static_cast<unsigned char>(r.defval[len - 1])) ||
                !conv_time(r.defval, &seconds, r.defval[len - 1]))
                problem(r.name, "default is not a number with a unit letter");
            else
                add_default(r.name, seconds, r.min, r.max);
        });
    }

    void add(const CONFIG_NINT_TABLE *table) {
        add_each(table, [this](const CONFIG_NINT_TABLE &r) {
            add_bounds(r.name, r.min, r.max);
            if (has_reference(r.defval))
                return;
            char *end;
            long value = strtol(r.defval, &end, 10);
            // An empty default also leaves *end at 0, so it needs its own test; text such as
            // "12abc" is caught by *end.
            if (*r.defval == 0 || *end != 0)
                problem(r.name, "default is not a number");
            else
                add_default(r.name, value, long{r.min}, long{r.max});
        });
    }

    // The number of records added so far.
    size_t records() const { return names_.size(); }

    // One line per problem found so far, "name: what".
    const std::vector<std::string> &problems() const { return problems_; }

private:
    // A set of distinct names: a repeated name is reported but does not raise the count that
    // records() returns.
    std::set<std::string> names_;
    // Untyped pointers let int, long and string targets share one set, which finds a variable used
    // by tables of different types.
    std::set<const void *> targets_;
    std::vector<std::string> problems_;

    static bool has_reference(const char *text) { return strchr(text, '$') != nullptr; }

    // Copies the name into the line, so the findings do not depend on the table staying in memory.
    void problem(const char *name, const std::string &what) {
        problems_.push_back(std::string(name) + ": " + what);
    }

    // Every record names a parameter and a target that no other uses.
    template <typename Table, typename Check> void add_each(const Table *table, Check check) {
        // Only a null name ends the table; an empty name is a record and is reported. The type's
        // own check runs even when the name or target was at fault, so one record can give several
        // lines.
        for (; table->name; table++) {
            if (*table->name == 0)
                problem(table->name, "empty name");
            if (!names_.insert(table->name).second)
                problem(table->name, "name used twice");
            // A null target is reported and kept out of the set, so a second null is not called a
            // duplicate.
            if (table->target == nullptr)
                problem(table->name, "no target");
            else if (!targets_.insert(table->target).second)
                problem(table->name, "target used twice");
            check(*table);
        }
    }

    // With max 0 there is no upper bound, so min 5 with max 0 passes, as does min 5 with max 5;
    // min 5 with max 4 is reported.
    template <typename T> void add_bounds(const char *name, T min, T max) {
        if (max != 0 && min > max)
            problem(name, "min " + std::to_string(min) + " > max " + std::to_string(max));
    }

    // Both bounds are inclusive and 0 disables either, the same rule the readers apply at run
    // time. All three values must share type T, which is why callers convert where they differ.
    template <typename T> void add_default(const char *name, T value, T min, T max) {
        if ((min != 0 && value < min) || (max != 0 && value > max))
            problem(name, "default " + std::to_string(value) + " is out of bounds");
    }

    template <typename Table> void add_bounded(const Table *table) {
        add_each(table, [this](const Table &r) { add_bounds(r.name, r.min, r.max); });
    }

    template <typename Table> void add_numbers(const Table *table) {
        add_each(table, [this](const Table &r) {
            add_bounds(r.name, r.min, r.max);
            add_default(r.name, r.defval, r.min, r.max);
        });
    }

    // String bounds are lengths.
    template <typename Table> void add_strings(const Table *table) {
        add_each(table, [this](const Table &r) {
            add_bounds(r.name, r.min, r.max);
            if (r.min < 0)
                problem(r.name, "negative minimal length");
            // The null test has to precede has_reference and strlen, which both read the string.
            if (r.defval == nullptr)
                problem(r.name, "no default");
            else if (!has_reference(r.defval))
                add_default(r.name, static_cast<int>(strlen(r.defval)), r.min, r.max);
        });
    }
};
