// Compiled ahead of every source file of the library (Linux builds, with -fvisibility=hidden):
// the public headers are read here first, so their declarations are the ones with default
// visibility and become the exported symbols of libqvmail; everything else the library defines
// stays hidden. Not installed.
#pragma GCC visibility push(default)
#include "qvmail/qvmail.h"
#pragma GCC visibility pop
