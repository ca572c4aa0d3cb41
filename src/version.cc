#include "libvexa.h"

const char vx_libvexa_version[] = "libvexa 0.9.7";
