// A program linked with -lzarvel must still get the standard memcpy
// (destination first) from its own calls.
#include <cstdio>
#include <cstring>

#include "zarvel.h"

using Copy = void* (*)(void*, const void*, std::size_t);

int main() {
    // Through a volatile pointer, so the compiler cannot inline the call.
    Copy volatile copy = &std::memcpy;
    char destination[8] = "xxxxxxx";
    const char source[8] = "correct";
    copy(destination, source, sizeof source);
    // Use the library so the link keeps it.
    if (hextoint("1A", 2) != 0x1A) return 2;
    if (std::strcmp(destination, "correct") != 0) {
        std::printf("standard memcpy was replaced: got '%s'\n", destination);
        return 1;
    }
    std::printf("standard memcpy intact\n");
    return 0;
}
