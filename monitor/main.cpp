/* monitor: process 1 of the camera.  It takes no arguments. */
#include "monitor.h"

int main() { return monitor::monitor_boot(); }
