// EM4100: a read-only 5-byte ID.
#include "tag_commands.h"

namespace rfsim::detail {

namespace {

const TagCommand kCommands[] = {
    {0x0123,
     "rdid_4100",
     {},
     [](Tag& tag, const Args&) {
         // The reply is the stored ID bytes in order; the command takes no payload and needs no
         // login.
         return on<Em4100>(tag, [](Em4100& t) {
             return Reply{ZARVEL_OK, {t.id().begin(), t.id().end()}};
         });
     }},
};

} // namespace

std::span<const TagCommand> em4100_commands() {
    return kCommands;
}

} // namespace rfsim::detail
