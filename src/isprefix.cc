// Action-word matching for the front end: any leading part of an action
// word selects it.
#include "isprefix.h"

int isprefix(const char *tip, const char *iceberg) {
    // A tip longer than the iceberg fails at the iceberg's terminator, which
    // no character of the tip can equal.
    for (; *tip; tip++, iceberg++) {
        if (*tip != *iceberg)
            return 0;
    }
    return 1;
}
