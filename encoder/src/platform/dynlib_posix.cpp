// Library loading on POSIX systems: dlopen by bare name, so LD_LIBRARY_PATH, the
// program's run path and the system's cache decide which file is found. The name is
// the library's SONAME (lib<name>.so.<ABI version>), which a runtime install has
// without the development links.
#include "platform/dynlib.h"

#include <cctype>
#include <cerrno>
#include <dlfcn.h>

namespace tovix::platform {

std::string library_file_name(std::string_view declared) {
    std::string base(declared);
    for (char& c : base)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    constexpr std::string_view kDll = ".dll";
    if (base.size() > kDll.size() && base.ends_with(kDll)) base.resize(base.size() - kDll.size());
    return "lib" + base + ".so." TOVIX_LIBRARY_ABI;
}

void* load_library(std::string_view declared) {
    return dlopen(library_file_name(declared).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* find_entry(void* library, const char* entry) {
    dlerror(); // clear a stale message
    return dlsym(library, entry);
}

int last_error() {
    return errno;
}

} // namespace tovix::platform
