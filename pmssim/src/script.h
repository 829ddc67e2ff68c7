// The PMS simulator's script: one step a line. Pure parsing and text
// substitution; main.cpp runs the steps on the connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pmslink/link.h"

namespace pmssim {

struct Step {
    enum class Kind {
        start,     // send LS; read LD, LR... up to LA; answer LA
        send,      // send a record given as text
        raw,       // send bytes as written (escapes \xNN, \\)
        oversized, // send a record of exactly `count` bytes
        expect,    // wait for a record of `type` whose fields match `fields`
        quiet,     // nothing but keep-alive answers for `count` ms
        keepalive, // send LA, expect LA
        drop,      // close the connection and wait for the next one
        end,       // send LE and close
        sleep,     // wait `count` ms
    };
    Kind kind;
    std::string text;                                        // send, raw: the payload
    std::string type;                                        // expect: the record type
    std::vector<std::pair<std::string, std::string>> fields; // expect: ID=VALUE
    long count = 0;
    int line = 0;
};

// Parses a script; throws std::runtime_error("LINE: reason") on a bad line,
// a placeholder substitute() does not know included.
std::vector<Step> parse_script(const std::string& text);

// Replaces {DA} and {TI} with now and {DATE+N} and {DATE-N} with the date N
// days after or before today (YYMMDD); other braces are left as they are.
std::string substitute(const std::string& text, const frontdesk::LocalTime& now);

// Decodes \xNN and \\ in a raw step.
std::string unescape(const std::string& text);

} // namespace pmssim
