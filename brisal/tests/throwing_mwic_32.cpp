// A contact reader library that breaks the rule: each of the five functions
// Brisal calls raises std::bad_alloc instead of returning a status. Built as
// libmwic_32.so in a folder of its own and found first on the library path.
#include <cstdint>
#include <new>

#include "kit_abi.h"

extern "C" {

KIT_EXPORT int32_t KIT_CALL srd_4442(int32_t, int32_t, int32_t, unsigned char*) {
    throw std::bad_alloc();
}
KIT_EXPORT int32_t KIT_CALL csc_4442(int32_t, int32_t, const unsigned char*) {
    throw std::bad_alloc();
}
KIT_EXPORT int32_t KIT_CALL swr_4442(int32_t, int32_t, int32_t, const unsigned char*) {
    throw std::bad_alloc();
}
KIT_EXPORT int32_t KIT_CALL srd_24c64(int32_t, int32_t, int32_t, unsigned char*) {
    throw std::bad_alloc();
}
KIT_EXPORT int32_t KIT_CALL swr_24c64(int32_t, int32_t, int32_t, const unsigned char*) {
    throw std::bad_alloc();
}

} // extern "C"
