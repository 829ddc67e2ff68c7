/* A Windows program that links the kit's x86 import libraries the way an
 * MSVC program does: it declares the exports itself with __stdcall (no kit
 * header), so its calls refer to the decorated symbols _name@N, and links
 * zarvel.lib and brisal.lib; no LoadLibrary. It writes a guest key to the
 * EM4150 tag of the reader on COM1, reads it back and compares.
 *
 *   import_consumer.exe    COM1: a reader with an issued EM4150 tag
 *
 * Exit status 0 when the key read back is the key written. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Zarvel as a caller declares it without dllimport (calls go through the
 * import library's thunks, symbol _name@N) ... */
int32_t __stdcall opencomm(const char* port_string);
int32_t __stdcall closecomm(int32_t handle);
int32_t __stdcall hextoint(const char* text, int32_t digits);
/* ... and Brisal with dllimport (calls through __imp__name@N). */
__declspec(dllimport) int32_t __stdcall wrkey_4150(int32_t handle, uint8_t* record);
__declspec(dllimport) int32_t __stdcall rdkey_4150(int32_t handle, uint8_t* record);

int main(void) {
    if (hextoint("1A2B", 4) != 0x1A2B) {
        fprintf(stderr, "import consumer: hextoint through the import library is wrong\n");
        return 1;
    }
    const int32_t handle = opencomm("COM1:9600,N,8,1");
    if (handle <= 0) {
        fprintf(stderr, "import consumer: cannot open COM1\n");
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
        fprintf(stderr, "import consumer: wrkey_4150 returned %d, rdkey_4150 %d\n", (int)written,
                (int)read);
        return 1;
    }
    if (memcmp(key, back, sizeof key) != 0) {
        fprintf(stderr, "import consumer: the key read back differs from the key written\n");
        return 1;
    }
    printf("import consumer: key written and read back through zarvel.lib and brisal.lib\n");
    return 0;
}
