// The library's version string.  VX_VERSION is the project version, which
// the build passes in from CMakeLists.txt, its one definition.
#include "libvexa.h"

#ifndef VX_VERSION
#error "VX_VERSION: the build passes the project version (see CMakeLists.txt)"
#endif

const char vx_libvexa_version[] = "libvexa " VX_VERSION;
