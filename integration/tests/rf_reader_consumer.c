/* A program that uses Brisal and Zarvel the way an integrator's does and
 * opens the RF reader with Zarvel's auto_init. Built with the link line of
 * `pkg-config --libs` in either order of the two modules, its auto_init must
 * be Zarvel's whichever libraries Brisal loads.
 *
 *   rf-reader-consumer        (the reader on COM1, ZARVEL_COM1 naming it)
 *
 * Exit status 0 when the reader opened and answered as Zarvel's reader. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <brisal.h>
#include <zarvel.h>

int main(void) {
    const int32_t handle = auto_init(0, 9600);
    if (handle <= 0) {
        fprintf(stderr, "rf-reader-consumer: auto_init(0, 9600) returned %d\n", (int)handle);
        return 1;
    }
    int32_t id = 0;
    int32_t second = 0;
    int32_t third = 0;
    const int32_t status = readersta(handle, &id, &second, &third);
    closecomm(handle);
    if (status != 0 || id != ZARVEL_READERSTA_ID) {
        fprintf(stderr, "rf-reader-consumer: readersta returned %d (id %d)\n", (int)status,
                (int)id);
        return 1;
    }
    /* A call into Brisal, so that the program needs it (and what it loads). */
    if (strcmp(brisal_status_text(BRISAL_BAD_CHECKSUM), "") == 0) return 1;
    printf("rf-reader-consumer: Zarvel's auto_init opened the RF reader\n");
    return 0;
}
