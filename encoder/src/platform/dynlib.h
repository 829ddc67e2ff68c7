// Loading a shared library by its declared file name and finding an entry in it.
//
// One implementation per platform (dynlib_posix.cpp, dynlib_win32.cpp), chosen by the
// build. The binding table includes this header only, never an OS header.
#pragma once

#include <string>
#include <string_view>

namespace tovix::platform {

/// The platform's file name for a library declared under its Windows file name.
/// Windows: the declared name itself. Elsewhere: the base name without a ".dll"
/// extension (any case), in lower case, with "lib" in front and ".so.<ABI version>"
/// behind (the SONAME of the kit's libraries): "BRISAL.DLL" gives "libbrisal.so.1",
/// "mwic_32.dll" gives "libmwic_32.so.1".
std::string library_file_name(std::string_view declared);

/// Loads the library through the platform's normal search by the bare file name of
/// library_file_name(declared); a library already loaded is reused (its reference count
/// grows). Returns an opaque handle, or nullptr when the file cannot be found or loaded.
/// Libraries are never unloaded.
void* load_library(std::string_view declared);

/// Address of the entry named exactly entry (case counts) in a loaded library, or nullptr
/// when the library does not export it.
void* find_entry(void* library, const char* entry);

/// The platform's last error value (errno, or GetLastError on Windows).
int last_error();

} // namespace tovix::platform
