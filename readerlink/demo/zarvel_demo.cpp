// Opens the reader on COM1, runs the reader control commands and reads the
// ID of an EM4150 tag, printing each result. Point COM1 at a device with ZARVEL_COM1=/dev/... .
#include <cstdio>

#include "zarvel.h"

int main() {
    const int32_t handle = auto_init(0, 9600);
    std::printf("auto_init(0, 9600) = %d\n", handle);
    if (handle <= 0) return 1;
    std::printf("turn_on            = %d\n", turn_on(handle));
    int32_t first = 0, second = 0, third = 0;
    const int32_t status = readersta(handle, &first, &second, &third);
    std::printf("readersta          = %d (%d, %d, %d)\n", status, first, second, third);
    std::printf("dv_beep(10)        = %d\n", dv_beep(handle, 10));
    uint8_t id[4] = {};
    const int32_t read = rdid_4150(handle, id);
    std::printf("rdid_4150          = %d (%02X %02X %02X %02X)\n", read, id[0], id[1], id[2],
                id[3]);
    std::printf("turn_off           = %d\n", turn_off(handle));
    closecomm(handle);
    return 0;
}
