/*
 * Start records of the image's stand-in programs.  Every stand-in appends
 * one line to STANDIN_RECORD_FILE when it starts, so that a scenario can
 * compare the exact argument vectors and the order in which process 1
 * started them:
 *
 *   SECONDS.MICROS PID PPID [arg0] [arg1] ...
 *
 * SECONDS.MICROS is the monotonic clock (the kernel's uptime base).  Inside
 * the brackets a byte below 0x21 or above 0x7e, '[', ']' and '\' is written
 * as \xHH, so every vector reads back unchanged.
 */
#ifndef STANDIN_RECORD_H
#define STANDIN_RECORD_H

#ifdef __cplusplus
extern "C" {
#endif

#define STANDIN_RECORD_FILE "/tmp/standin-argv.log"

/* Never fails the caller: a record that cannot be written is skipped. */
void standin_record_argv(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif /* STANDIN_RECORD_H */
