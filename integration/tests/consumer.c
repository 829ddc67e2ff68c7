/* A program that uses the kit the way an integrator's does: C, the installed
 * headers and libraries only. It writes a guest key to the EM4150 tag of the
 * reader on the port it is given, reads it back and compares.
 *
 *   kit-consumer <port string, e.g. "COM1:9600,N,8,1">
 *
 * The tag must carry this installation's card password (keycard init-tag).
 * Exit status 0 when the key read back is the key written. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <brisal.h>
#include <zarvel.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <port string>\n", argv[0]);
        return 2;
    }
    const int32_t handle = opencomm(argv[1]);
    if (handle <= 0) {
        fprintf(stderr, "consumer: cannot open %s\n", argv[1]);
        return 1;
    }
    uint8_t key[24] = {0x01, 0x33, 0x30, 0x33, 0x02, 0x05, 0x00, 0x12, 0x03, 0x00, 0x26, 0x12,
                       0x12, 0x14, 0x00, 0x26, 0x12, 0x14, 0x12, 0x00, 0x00, 0x23, 0x59};
    uint8_t back[24];
    memset(back, 0xEE, sizeof back);
    const int32_t written = wrkey_4150(handle, key);
    const int32_t read = written == 0 ? rdkey_4150(handle, back) : -99;
    closecomm(handle);
    if (written != 0 || read != 0) {
        fprintf(stderr, "consumer: wrkey_4150 returned %d, rdkey_4150 %d\n", (int)written,
                (int)read);
        return 1;
    }
    if (memcmp(key, back, sizeof key) != 0) {
        fprintf(stderr, "consumer: the key read back differs from the key written\n");
        return 1;
    }
    printf("consumer: key written and read back (checksum %02X)\n", back[23]);
    return 0;
}
