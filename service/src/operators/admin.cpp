/*
 * Runs the host's operator and journal commands from the command line. run_admin_command finds the
 * (group, verb) pair in a fixed table and splits the remaining arguments into plain words and
 * --options. It then checks the options against the command's list and the word count against the
 * names it takes, and only then calls the handler with the streams and the database path. Each
 * handler opens its own OperatorStore or reads the journal and returns an AdminExit; any
 * std::exception it throws is printed and becomes admin_refused.
 */
#include "admin.h"

#include <cctype>
#include <fstream>
#include <functional>
#include <iomanip>
#include <istream>
#include <ostream>

#include "journal/chain.h"
#include "operators.h"

namespace keycardd {

namespace {

// The words after the command, split into plain words and --options.
struct Line {
    std::vector<std::string> words;
    // Kept in command-line order, repeats included; option() returns the first entry of a name,
    // and for a flag only its presence counts.
    std::vector<std::pair<std::string, std::string>> options; // "--role" -> "clerk"; flags -> ""
    // Set by split when a value-taking option ends the line; empty otherwise.
    std::string fault;

    const std::string* option(const std::string& name) const {
        for (const auto& [k, v] : options)
            if (k == name) return &v;
        return nullptr;
    }
};

// Options that take a value; every other --word is a flag.
bool takes_value(const std::string& option) {
    // Such an option takes its value either from "--role=clerk" or from the next argument, as in
    // "--role clerk".
    for (const char* o : {"--role", "--format", "--from", "--to", "--output", "--export"})
        if (option == o) return true;
    return false;
}

// For ["operator", "add", "ann", "--role", "clerk", "--password-stdin"] with from 2 this gives
// words ["ann"] and options [("--role", "clerk"), ("--password-stdin", "")].
Line split(const std::vector<std::string>& args, std::size_t from) {
    Line line;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0) {
            line.words.push_back(a);
            continue;
        }
        std::string name = a, value;
        // Split at the first '=', so "--to=a=b" has the value "a=b"; this form is accepted for
        // flags too.
        if (const auto eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        } else if (takes_value(a)) {
            if (i + 1 >= args.size()) {
                line.fault = a + " needs a value";
                // Once a fault is set, the rest of the line is not read.
                return line;
            }
            // The next argument is taken verbatim, even when it begins with "--".
            value = args[++i];
        }
        line.options.emplace_back(name, value);
    }
    return line;
}

// Holds references only, so it lives inside the run_admin_command call that builds it.
struct Io {
    const std::filesystem::path& database;
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// One host command: its words, the options it accepts, how many names it
// takes, and what it does.
struct Command {
    const char* group;
    const char* verb;
    const char* usage;
    std::vector<const char*> options;
    // The exact number of plain words the command needs; run_admin_command refuses any other
    // count.
    std::size_t names;
    // Called only after validation, so a handler whose names is 1 may index words[0].
    std::function<int(const Line&, Io&)> run;
};

std::optional<std::string> read_password(std::istream& in) {
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // Strips a Windows line ending. An empty line gives an empty password; only the end of input
    // gives nothing.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

int operator_add(const Line& line, Io& io) {
    const std::string* role_word = line.option("--role");
    const auto role = role_word ? operator_role_from_name(*role_word) : std::nullopt;
    // A missing --role and an unknown role word both end here with the usage status.
    if (!role) {
        io.err << "keycardd: --role must be clerk, manager or auditor\n";
        return admin_usage;
    }
    // Without --password-stdin the operator is added with no password, only a token.
    std::optional<std::string> password;
    if (line.option("--password-stdin")) {
        password = read_password(io.in);
        if (!password) {
            io.err << "keycardd: no password on standard input\n";
            return admin_refused;
        }
    }
    OperatorStore store(io.database);
    const std::string token = store.add(line.words[0], *role, password);
    io.out << "operator " << line.words[0] << " added as " << role_name(*role)
           << (password ? ", with a password" : "") << "; their token, shown only this once:\n"
           << token << "\n";
    return admin_ok;
}

int operator_list(const Line&, Io& io) {
    OperatorStore store(io.database);
    const auto all = store.list();
    // std::left stays set on the stream, while each setw applies only to the next value, so setw
    // is repeated for every column.
    io.out << std::left << std::setw(34) << "NAME" << std::setw(9) << "ROLE" << std::setw(22)
           << "CREATED" << std::setw(22) << "LAST USED"
           << "PASSWORD\n";
    for (const auto& o : all)
        io.out << std::setw(34) << o.name << std::setw(9) << role_name(o.role) << std::setw(22)
               << o.created << std::setw(22) << (o.last_used.empty() ? "never" : o.last_used)
               << (o.has_password ? "yes" : "no") << "\n";
    return admin_ok;
}

int operator_remove(const Line& line, Io& io) {
    OperatorStore store(io.database);
    store.remove(line.words[0]);
    io.out << "operator " << line.words[0] << " removed\n";
    return admin_ok;
}

int operator_token(const Line& line, Io& io) {
    OperatorStore store(io.database);
    const std::string token = store.new_token(line.words[0]);
    io.out << "operator " << line.words[0]
           << " has a new token (the old one no longer works), shown only this once:\n"
           << token << "\n";
    return admin_ok;
}

int operator_password(const Line& line, Io& io) {
    if (!line.option("--password-stdin")) {
        io.err << "keycardd: operator password reads the password from standard input: give "
                  "--password-stdin\n";
        return admin_usage;
    }
    const auto password = read_password(io.in);
    if (!password) {
        io.err << "keycardd: no password on standard input\n";
        return admin_refused;
    }
    OperatorStore store(io.database);
    store.set_password(line.words[0], *password);
    io.out << "operator " << line.words[0] << " has a new password\n";
    return admin_ok;
}

std::optional<ExportFormat> format_of(const Line& line, const std::string& fallback) {
    const std::string* f = line.option("--format");
    // The fallback stands in when --format is absent; an empty fallback makes --format required.
    const std::string word = f ? *f : fallback;
    if (word == "jsonl") return ExportFormat::jsonl;
    if (word == "csv") return ExportFormat::csv;
    return std::nullopt;
}

int print_report(const ChainReport& r, const std::string& what, Io& io) {
    if (!r.holds) {
        io.out << what << " is broken: " << r.problem << "\n";
        return admin_refused;
    }
    io.out << what << " holds: " << r.entries << " entries";
    // An anchor of 0 means there is none to report.
    if (r.anchor != 0) io.out << " after the anchor, entry " << r.anchor;
    io.out << "\nhead " << (r.entries ? r.head : "(no entries)") << "\n";
    return admin_ok;
}

int journal_verify(const Line& line, Io& io) {
    if (const std::string* file = line.option("--export")) {
        // Without --format, the export's format follows its name: "log.csv" is read as CSV, and
        // anything else, ".csv" alone included, as JSON Lines.
        const bool csv = file->size() > 4 && file->substr(file->size() - 4) == ".csv";
        const auto format = format_of(line, csv ? "csv" : "jsonl");
        if (!format) {
            io.err << "keycardd: --format must be jsonl or csv\n";
            return admin_usage;
        }
        std::ifstream in(*file, std::ios::binary);
        if (!in) {
            io.err << "keycardd: cannot read " << *file << "\n";
            return admin_refused;
        }
        return print_report(verify_export(in, *format), "the export " + *file, io);
    }
    // Without --export, the chain in the database itself is checked.
    return print_report(verify_chain(io.database), "the journal", io);
}

int journal_export(const Line& line, Io& io) {
    const auto format = format_of(line, "");
    if (!format) {
        io.err << "keycardd: journal export needs --format jsonl or --format csv\n";
        return admin_usage;
    }
    std::optional<std::string> from, to;
    // "--to" passes end_of_day as true, so a date alone covers that whole day as an upper bound,
    // and means its first second as "--from".
    for (auto [option, bound, end] : {std::tuple{"--from", &from, false}, {"--to", &to, true}}) {
        if (const std::string* text = line.option(option)) {
            *bound = journal_time_bound(*text, end);
            if (!*bound) {
                io.err << "keycardd: " << option << " must be a UTC time like 2026-12-13 or "
                       << "2026-12-13T02:10:00Z, not \"" << *text << "\"\n";
                return admin_usage;
            }
        }
    }
    if (const std::string* output = line.option("--output")) {
        std::ofstream file(*output, std::ios::binary | std::ios::trunc);
        if (!file) {
            io.err << "keycardd: cannot write " << *output << "\n";
            return admin_refused;
        }
        const auto n = export_chain(io.database, file, *format, from, to);
        // Closing flushes the file, so a write error still pending shows in the check after it.
        file.close();
        if (!file) {
            io.err << "keycardd: cannot write " << *output << "\n";
            return admin_refused;
        }
        // The count goes to err; out receives nothing on this path.
        io.err << "keycardd: " << n << " entries written to " << *output << "\n";
        return admin_ok;
    }
    // The count export_chain returns is dropped here, so out holds only the exported entries.
    export_chain(io.database, io.out, *format, from, to);
    return admin_ok;
}

const std::vector<Command>& commands() {
    // Built once, on the first call; this order is the order in which usage prints the commands.
    static const std::vector<Command> table = {
        {"operator",
         "add",
         "operator add NAME --role clerk|manager|auditor [--password-stdin]",
         {"--role", "--password-stdin"},
         1,
         operator_add},
        {"operator", "list", "operator list", {}, 0, operator_list},
        {"operator", "remove", "operator remove NAME", {}, 1, operator_remove},
        {"operator", "token", "operator token NAME", {}, 1, operator_token},
        {"operator",
         "password",
         "operator password NAME --password-stdin",
         {"--password-stdin"},
         1,
         operator_password},
        {"journal",
         "verify",
         "journal verify [--export FILE [--format jsonl|csv]]",
         {"--export", "--format"},
         0,
         journal_verify},
        {"journal",
         "export",
         "journal export --format jsonl|csv [--from TIME] [--to TIME] [--output FILE]",
         {"--format", "--from", "--to", "--output"},
         0,
         journal_export},
    };
    return table;
}

void usage(std::ostream& to) {
    to << "usage: keycardd --config FILE COMMAND\n";
    for (const auto& c : commands())
        to << "  " << c.usage << "\n";
}

} // namespace

bool is_admin_command(const std::vector<std::string>& args) {
    return !args.empty() && (args[0] == "operator" || args[0] == "journal");
}

int run_admin_command(const std::vector<std::string>& args, const std::filesystem::path& database,
                      std::istream& in, std::ostream& out, std::ostream& err) {
    const Command* found = nullptr;
    // Each (group, verb) pair is unique in the table, so at most one command matches.
    for (const auto& c : commands())
        if (args.size() >= 2 && args[0] == c.group && args[1] == c.verb) found = &c;
    if (!found) {
        err << "keycardd: unknown command";
        for (const auto& a : args)
            err << ' ' << a;
        err << "\n";
        usage(err);
        return admin_usage;
    }
    const Line line = split(args, 2);
    std::string fault = line.fault;
    // Only the first fault is reported: a missing value first, then the first unknown option, then
    // the name count.
    for (const auto& [name, value] : line.options) {
        bool known = false;
        for (const char* o : found->options)
            known = known || name == o;
        if (!known && fault.empty()) fault = "unknown option " + name;
    }
    if (fault.empty() && line.words.size() != found->names)
        fault = found->names ? "give one operator name" : "no names are taken here";
    if (!fault.empty()) {
        err << "keycardd: " << fault << "\nusage: keycardd --config FILE " << found->usage << "\n";
        return admin_usage;
    }
    Io io{database, in, out, err};
    // Exceptions from a handler, such as one for an unknown operator, are printed and turned into
    // admin_refused.
    try {
        return found->run(line, io);
    } catch (const OperatorError& e) {
        err << "keycardd: " << e.what() << "\n";
    } catch (const std::exception& e) {
        err << "keycardd: " << e.what() << "\n";
    }
    return admin_refused;
}

} // namespace keycardd
