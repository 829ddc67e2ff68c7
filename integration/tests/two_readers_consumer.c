/* A program that uses both readers: the RF reader through Zarvel and the
 * contact reader through mwic_32, whose auto_init and dv_beep share their
 * names. It is linked against Brisal, Zarvel and mwic_32, in any order, and
 * takes each library's auto_init by its symbol version, as zarvel.h and
 * mwic_32.h tell.
 *
 *   two-readers-consumer   (ZARVEL_COM1 naming the RF reader, MWIC_CARD a
 *                           card image for the contact reader)
 *
 * Exit status 0 when each auto_init opened its own reader. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

#include <brisal.h>
#include <mwic_32.h>
#include <zarvel.h>

typedef int32_t(KIT_CALL* AutoInit)(int32_t port, int32_t baud);

static AutoInit auto_init_of(const char* version) {
    AutoInit entry;
    void* address = dlvsym(RTLD_DEFAULT, "auto_init", version);
    if (address == NULL) {
        fprintf(stderr, "two-readers-consumer: no auto_init@%s\n", version);
        return NULL;
    }
    /* A function's address held as void*, as dlvsym returns it (POSIX). */
    *(void**)&entry = address;
    return entry;
}

int main(void) {
    const AutoInit rf_open = auto_init_of(ZARVEL_SYMBOL_VERSION);
    const AutoInit contact_open = auto_init_of(MWIC_32_SYMBOL_VERSION);
    if (rf_open == NULL || contact_open == NULL) return 1;

    const int32_t handle = rf_open(0, 9600);
    int32_t id = 0;
    int32_t second = 0;
    int32_t third = 0;
    const int32_t status = handle > 0 ? readersta(handle, &id, &second, &third) : -1;
    if (handle > 0) closecomm(handle);
    if (status != 0 || id != ZARVEL_READERSTA_ID) {
        fprintf(stderr, "two-readers-consumer: RF reader: handle %d, readersta %d\n", (int)handle,
                (int)status);
        return 1;
    }

    const int32_t device = contact_open(0, 9600);
    unsigned char serial[4] = {0};
    const int32_t read = device > 0 ? srd_4442(device, 28, 4, serial) : -1;
    if (device > 0) ic_exit(device);
    if (read != 0) {
        fprintf(stderr, "two-readers-consumer: contact reader: device %d, srd_4442 %d\n",
                (int)device, (int)read);
        return 1;
    }
    printf("two-readers-consumer: each auto_init opened its own reader (card %02X%02X%02X%02X)\n",
           serial[0], serial[1], serial[2], serial[3]);
    return 0;
}
