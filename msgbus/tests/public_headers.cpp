// The C program of public_headers.c, compiled as C++.
#include "public_headers.c"
