#include "libvexa.h"
