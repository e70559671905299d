#include "libutils.h"
