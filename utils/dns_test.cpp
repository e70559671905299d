#include <gtest/gtest.h>
#include "libutils.h"

TEST(Placeholder, Builds) {}
