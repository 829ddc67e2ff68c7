// find-reader: which of COM1 to COM4 has the RF reader.
#include <iostream>

#include "command.h"

namespace keycard_cli {
namespace {

// Only --json is taken: there is no card or port option, because the search goes through the ports
// itself.
void add_options(CLI::App& sub, Options& o) {
    sub.add_flag("--json", o.as_json, "print one JSON object");
}

// Only a ReaderError from the search becomes exit 3. The JSON result is always 0 and success,
// because it is reached only when a port was found.
void run(const Options& o, const CLI::App&) {
    std::string port;
    try {
        port = frontdesk::RfReader::find().port_name();
    } catch (const frontdesk::ReaderError& e) {
        fail(e.what(), kExitNoReader);
    }
    if (o.as_json)
        std::cout << nlohmann::json{{"command", "find-reader"},
                                    {"port", port},
                                    {"result", 0},
                                    {"meaning", "success"}}
                         .dump()
                  << "\n";
    else
        std::printf("reader found on %s\n", port.c_str());
}

} // namespace

const Command& find_reader_command() {
    static const Command command{"find-reader", "find the RF reader on COM1 to COM4", add_options,
                                 run};
    return command;
}

} // namespace keycard_cli
