/* Loads a 32-bit word from an odd address through a cast pointer, the access
 * that real ARMv5 rotates silently. The "platform" scenario checks that the
 * kernel's alignment mode 4 turns it into SIGBUS and mode 2 fixes it up. */
#include <stdint.h>
#include <stdio.h>

int main(int argc, char **argv)
{
	(void)argv;
	static uint8_t buf[12] __attribute__((aligned(4))) = {
		0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb };
	/* The offset depends on argc so the compiler cannot fold the load. */
	volatile uint32_t *p = (volatile uint32_t *)(void *)(buf + argc);
	printf("%08x\n", (unsigned)*p);
	return 0;
}
