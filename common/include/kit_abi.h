/* Calling convention and export marking shared by the kit's libraries.
 *
 * KIT_CALL is the one calling-convention macro of the kit: stdcall on 32-bit
 * Windows (the callee removes the arguments), empty everywhere else.
 * KIT_EXPORT marks a function that a library exports by name. On ELF the
 * libraries are built with hidden visibility, so only marked functions are
 * visible; on Windows each DLL lists its exports in a .def file, which keeps
 * the names undecorated. */
#ifndef KIT_ABI_H
#define KIT_ABI_H

#if defined(_WIN32) && !defined(_WIN64)
#define KIT_CALL __stdcall
#else
#define KIT_CALL
#endif

#if defined(_WIN32)
#define KIT_EXPORT
#else
#define KIT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define KIT_EXTERN_C_BEGIN extern "C" {
#define KIT_EXTERN_C_END }
#else
#define KIT_EXTERN_C_BEGIN
#define KIT_EXTERN_C_END
#endif

#endif
