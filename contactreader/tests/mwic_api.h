// Loads libmwic_32.so by name, as the programs that use it do, and resolves
// its eleven functions.
#pragma once

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mwic_32.h"

// Each pointer's type is taken with decltype from the declaration in mwic_32.h. A signature change
// in the header changes the matching pointer type with it.
struct MwicApi {
    decltype(&::auto_init) auto_init;
    decltype(&::ic_exit) ic_exit;
    decltype(&::dv_beep) dv_beep;
    decltype(&::asc_hex) asc_hex;
    decltype(&::hex_asc) hex_asc;
    decltype(&::srd_4442) srd_4442;
    decltype(&::csc_4442) csc_4442;
    decltype(&::wsc_4442) wsc_4442;
    decltype(&::swr_4442) swr_4442;
    decltype(&::srd_24c64) srd_24c64;
    decltype(&::swr_24c64) swr_24c64;
    std::string folder; // where the dynamic loader found the library
};

// Loads and binds the library once, in a function-local static. A missing library or symbol aborts
// with a message. The handle is never closed, so the pointers stay valid.
inline const MwicApi& mwic() {
    static const MwicApi api = [] {
        void* lib = dlopen("libmwic_32.so", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            std::fprintf(stderr, "cannot load libmwic_32.so: %s\n", dlerror());
            std::abort();
        }
        // Casts dlsym's void* to the exact pointer type of the slot it fills.
        const auto bind = [lib](auto& slot, const char* name) {
            void* entry = dlsym(lib, name);
            if (entry == nullptr) {
                std::fprintf(stderr, "libmwic_32.so has no %s\n", name);
                std::abort();
            }
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(entry);
        };
        MwicApi loaded{};
        bind(loaded.auto_init, "auto_init");
        bind(loaded.ic_exit, "ic_exit");
        bind(loaded.dv_beep, "dv_beep");
        bind(loaded.asc_hex, "asc_hex");
        bind(loaded.hex_asc, "hex_asc");
        bind(loaded.srd_4442, "srd_4442");
        bind(loaded.csc_4442, "csc_4442");
        bind(loaded.wsc_4442, "wsc_4442");
        bind(loaded.swr_4442, "swr_4442");
        bind(loaded.srd_24c64, "srd_24c64");
        bind(loaded.swr_24c64, "swr_24c64");
        link_map* map = nullptr;
        // l_name is the path the loader used. The folder is the part before the last '/'; if there
        // is none, find_last_of returns npos and substr keeps the whole name.
        if (dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
            const std::string path = map->l_name;
            loaded.folder = path.substr(0, path.find_last_of('/'));
        }
        return loaded;
    }();
    return api;
}
