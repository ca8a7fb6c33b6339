// conv_time.cpp - time values with a unit letter.
#include "conv_time.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

struct time_unit {
    char letter;
    int seconds;
};

constexpr time_unit time_units[] = {
    {.letter = 's', .seconds = 1},      {.letter = 'm', .seconds = 60},
    {.letter = 'h', .seconds = 3600},   {.letter = 'd', .seconds = 86400},
    {.letter = 'w', .seconds = 604800},
};

} // namespace

int conv_time(const char *strval, int *seconds, int def_unit) {
    char *end;

    errno = 0;
    long value = strtol(strval, &end, 10);
    if (*strval == 0 || errno == ERANGE || value < 0 || value > INT_MAX)
        return 0;
    if (*end != 0 && end[1] != 0)
        return 0;
    int unit = *end ? *end : def_unit;

    for (const time_unit &u : time_units) {
        if (u.letter != unit)
            continue;
        // Seconds need no scaling, so every int is a valid number of them;
        // larger units keep the product strictly below INT_MAX.
        if (u.seconds > 1 && value >= INT_MAX / u.seconds)
            return 0;
        *seconds = static_cast<int>(value) * u.seconds;
        return 1;
    }
    return 0;
}
