// The contact reader library's functions that Brisal calls. Brisal links
// mwic_32 by name; it never opens or closes the reader. Every function
// returns 0 on success and a negative status on failure.
#pragma once

#include <stdint.h>

#include "kit_abi.h"

KIT_EXTERN_C_BEGIN

// Reads `length` bytes of SLE4442 main memory from `offset` into `buffer`.
int32_t KIT_CALL srd_4442(int32_t device, int32_t offset, int32_t length, unsigned char* buffer);
// Presents the `length`-byte security code; once accepted, swr_4442 may write.
int32_t KIT_CALL csc_4442(int32_t device, int32_t length, const unsigned char* code);
// Writes `length` bytes of SLE4442 main memory at `offset`.
int32_t KIT_CALL swr_4442(int32_t device, int32_t offset, int32_t length,
                          const unsigned char* data);
// Reads `length` bytes of AT24C64 memory from `offset` into `buffer`.
int32_t KIT_CALL srd_24c64(int32_t device, int32_t offset, int32_t length, unsigned char* buffer);
// Writes `length` bytes of AT24C64 memory at `offset`.
int32_t KIT_CALL swr_24c64(int32_t device, int32_t offset, int32_t length,
                           const unsigned char* data);

KIT_EXTERN_C_END
