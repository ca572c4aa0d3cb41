#include "libvexa.h"
int main(void) { return 0; }
