// Reads back a terminal's line rate in baud through the kernel's termios2
// interface, which reports any rate (the C library's cfgetospeed knows only
// the B* constants). Linux only.
#pragma once

long output_rate(int fd);
long input_rate(int fd);
