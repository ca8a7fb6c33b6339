// mail_conf_table_testing.h - checks of parameter tables for unit tests:
// every record names a parameter and a target no other record uses, its
// bounds are in order (0 is no bound) and its default lies within them.
// Defaults with $ references, and those given by functions, depend on
// other parameters and are not judged.
#pragma once

#include "conv_time.h"
#include "mail_conf.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

class param_table_check {
public:
    void add(const CONFIG_STR_TABLE *table) { add_strings(table); }

    void add(const CONFIG_RAW_TABLE *table) { add_strings(table); }

    void add(const CONFIG_STR_FN_TABLE *table) { add_records(table); }

    void add(const CONFIG_RAW_FN_TABLE *table) { add_records(table); }

    void add(const CONFIG_INT_TABLE *table) { add_numbers(table); }

    void add(const CONFIG_LONG_TABLE *table) { add_numbers(table); }

    void add(const CONFIG_INT_FN_TABLE *table) { add_records(table); }

    void add(const CONFIG_LONG_FN_TABLE *table) { add_records(table); }

    void add(const CONFIG_NINT_FN_TABLE *table) { add_records(table); }

    void add(const CONFIG_BOOL_TABLE *table) {
        for (; table->name; table++) {
            add_record(table->name, table->target);
            if (table->defval != 0 && table->defval != 1)
                problem(table->name, "default is not 0 or 1");
        }
    }

    void add(const CONFIG_BOOL_FN_TABLE *table) {
        for (; table->name; table++)
            add_record(table->name, table->target);
    }

    void add(const CONFIG_NBOOL_TABLE *table) {
        for (; table->name; table++) {
            add_record(table->name, table->target);
            if (!has_reference(table->defval) && strcasecmp(table->defval, "yes") != 0 &&
                strcasecmp(table->defval, "no") != 0)
                problem(table->name, "default is not yes or no");
        }
    }

    void add(const CONFIG_NBOOL_FN_TABLE *table) {
        for (; table->name; table++)
            add_record(table->name, table->target);
    }

    void add(const CONFIG_TIME_TABLE *table) {
        for (; table->name; table++) {
            add_record(table->name, table->target);
            add_bounds(table->name, table->min, table->max);
            if (has_reference(table->defval))
                continue;
            size_t len = strlen(table->defval);
            int seconds;
            if (len == 0 || !isalpha(static_cast<unsigned char>(table->defval[len - 1])) ||
                !conv_time(table->defval, &seconds, table->defval[len - 1]))
                problem(table->name, "default is not a number with a unit letter");
            else
                add_default(table->name, seconds, table->min, table->max);
        }
    }

    void add(const CONFIG_NINT_TABLE *table) {
        for (; table->name; table++) {
            add_record(table->name, table->target);
            add_bounds(table->name, table->min, table->max);
            char *end;
            long value = strtol(table->defval, &end, 10);
            if (has_reference(table->defval))
                continue;
            if (*table->defval == 0 || *end != 0)
                problem(table->name, "default is not a number");
            else
                add_default(table->name, value, long{table->min}, long{table->max});
        }
    }

    // The number of records added so far.
    size_t records() const { return names_.size(); }

    // One line per problem found so far, "name: what".
    const std::vector<std::string> &problems() const { return problems_; }

private:
    std::set<std::string> names_;
    std::set<const void *> targets_;
    std::vector<std::string> problems_;

    static bool has_reference(const char *text) { return strchr(text, '$') != nullptr; }

    void problem(const char *name, const std::string &what) {
        problems_.push_back(std::string(name) + ": " + what);
    }

    void add_record(const char *name, const void *target) {
        if (*name == 0)
            problem(name, "empty name");
        if (!names_.insert(name).second)
            problem(name, "name used twice");
        if (target == nullptr)
            problem(name, "no target");
        else if (!targets_.insert(target).second)
            problem(name, "target used twice");
    }

    template <typename T> void add_bounds(const char *name, T min, T max) {
        if (max != 0 && min > max)
            problem(name, "min " + std::to_string(min) + " > max " + std::to_string(max));
    }

    template <typename T> void add_default(const char *name, T value, T min, T max) {
        if ((min != 0 && value < min) || (max != 0 && value > max))
            problem(name, "default " + std::to_string(value) + " is out of bounds");
    }

    template <typename Table> void add_records(const Table *table) {
        for (; table->name; table++) {
            add_record(table->name, table->target);
            add_bounds(table->name, table->min, table->max);
        }
    }

    template <typename Table> void add_numbers(const Table *table) {
        for (; table->name; table++) {
            add_record(table->name, table->target);
            add_bounds(table->name, table->min, table->max);
            add_default(table->name, table->defval, table->min, table->max);
        }
    }

    // String bounds are lengths.
    template <typename Table> void add_strings(const Table *table) {
        for (; table->name; table++) {
            add_record(table->name, table->target);
            add_bounds(table->name, table->min, table->max);
            if (table->min < 0)
                problem(table->name, "negative minimal length");
            if (table->defval == nullptr)
                problem(table->name, "no default");
            else if (!has_reference(table->defval))
                add_default(table->name, static_cast<int>(strlen(table->defval)), table->min,
                            table->max);
        }
    }
};
