// Tag files: a tag's memory as a small JSON object. Byte strings are hex
// digits (either case when read, upper case when written) of the bytes in
// the order the reader sends them. Omitted fields take the values of a
// factory-fresh tag.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "rfsim_field.h"

namespace rfsim {

namespace {

using Json = nlohmann::ordered_json;

// Written into every saved file; when present in a loaded file it must match exactly.
constexpr const char* kFormat = "rfreader-sim tag";
constexpr int kVersion = 1;

[[noreturn]] void fail(const std::string& reason) {
    throw TagFileError(reason);
}

// Always upper case, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// Odd lengths and non-hex characters give nullopt. Digits of either case are accepted, and an
// empty string gives an empty byte list.
std::optional<std::vector<std::uint8_t>> from_hex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (char c : {text[i], text[i + 1]}) {
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            if (d < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(d);
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

// Reads the members of one JSON object and refuses members nobody asked for.
class Members {
  public:
    // Construction already rejects a value that is not an object, naming it by where.
    Members(const Json& object, std::string where) : object_(object), where_(std::move(where)) {
        if (!object_.is_object()) fail(where_ + " is not a JSON object");
    }

    const Json* find(const std::string& key) {
        // A key is marked as used even when it is absent, so finish() only rejects keys no parser
        // asked for.
        used_.insert(key);
        const auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    // A byte string of exactly out.size() bytes, when present.
    void exact(const std::string& key, std::span<std::uint8_t> out) {
        if (const Json* v = find(key)) {
            const auto bytes = hex_of(key, *v);
            // A present value must have exactly out.size() bytes. An absent key leaves out
            // untouched, which keeps the factory value.
            if (bytes.size() != out.size())
                fail(name(key) + " must be " + std::to_string(2 * out.size()) + " hex digits");
            std::copy(bytes.begin(), bytes.end(), out.begin());
        }
    }

    // A byte string of at most out.size() bytes, when present; the rest of
    // out becomes zero.
    void area(const std::string& key, std::span<std::uint8_t> out) {
        if (const Json* v = find(key)) {
            const auto bytes = hex_of(key, *v);
            if (bytes.size() > out.size())
                fail(name(key) + " must be at most " + std::to_string(2 * out.size()) +
                     " hex digits");
            // The area is cleared first, so a shorter string leaves zeros rather than the old
            // bytes after it.
            std::fill(out.begin(), out.end(), std::uint8_t{0});
            std::copy(bytes.begin(), bytes.end(), out.begin());
        }
    }

    std::optional<bool> flag(const std::string& key) {
        const Json* v = find(key);
        if (v == nullptr) return std::nullopt;
        // A present flag must be a JSON boolean; an absent one gives nullopt so the caller keeps
        // its default.
        if (!v->is_boolean()) fail(name(key) + " must be true or false");
        return v->get<bool>();
    }

    // A map from decimal numbers first..last to byte strings of 4 bytes.
    void numbered(const std::string& key, int first, int last,
                  const std::function<Bytes4&(int)>& slot) {
        const Json* v = find(key);
        if (v == nullptr) return;
        // The nested object is read through its own Members. Each key passes through exact(), so
        // the nested object needs no finish() check.
        Members entries(*v, name(key));
        for (const auto& [number, value] : v->items()) {
            int n = -1;
            // Keys are one or two decimal digits, so "07" means 7 and "100" is rejected. If "7"
            // and "07" both appear, the later one in the file wins.
            if (!number.empty() && number.size() <= 2 &&
                number.find_first_not_of("0123456789") == std::string::npos)
                n = std::stoi(number);
            if (n < first || n > last)
                fail(name(key) + " has the key \"" + number + "\"; expected " +
                     std::to_string(first) + " to " + std::to_string(last));
            entries.exact(number, slot(n));
        }
    }

    void finish() const {
        for (const auto& [key, value] : object_.items())
            if (!used_.contains(key)) fail(where_ + " has an unknown member \"" + key + "\"");
    }

    std::string name(const std::string& key) const {
        // Top-level keys print as "key". Nested ones print with their path, e.g. subkeys[0]["id"].
        return where_ == "the tag" ? "\"" + key + "\"" : where_ + "[\"" + key + "\"]";
    }

  private:
    std::vector<std::uint8_t> hex_of(const std::string& key, const Json& v) const {
        // A value that is not a string fails the same way as a string with bad hex.
        const auto* text = v.get_ptr<const std::string*>();
        auto bytes = text != nullptr ? from_hex(*text) : std::nullopt;
        if (!bytes) fail(name(key) + " must be a string of hex digits");
        return *bytes;
    }

    const Json& object_;
    std::string where_;
    std::set<std::string> used_;
};

Em4100 parse_em4100(Members& m) {
    // Each parser starts from a factory-fresh tag and overwrites only the fields present.
    Em4100 t;
    m.exact("serial", t.id());
    return t;
}

Em4150 parse_em4150(Members& m) {
    Em4150 t;
    m.exact("serial", t.serial());
    m.exact("password", t.password());
    m.exact("device_id", t.word(em4150::kDeviceIdWord));
    m.numbered("words", em4150::kProtectionWord, em4150::kLastUserWord,
               [&t](int n) -> Bytes4& { return t.word(n); });
    if (auto on = m.flag("password_check")) t.set_password_check(*on);
    return t;
}

T5557 parse_t5557(Members& m) {
    T5557 t;
    m.exact("serial", t.serial());
    m.exact("traceability", t.traceability());
    m.exact("config", t.block(t5557::kConfigBlock));
    m.exact("password", t.password());
    m.numbered("blocks", t5557::kFirstUserBlock, t5557::kLastUserBlock,
               [&t](int n) -> Bytes4& { return t.block(n); });
    // Locks are only added here, never cleared.
    if (const Json* locked = m.find("locked")) {
        if (!locked->is_array()) fail("\"locked\" must be a list of block numbers 0 to 7");
        for (const auto& n : *locked) {
            if (!n.is_number_integer() || n.get<int>() < 0 || n.get<int>() > 7)
                fail("\"locked\" must be a list of block numbers 0 to 7");
            t.set_locked(n.get<int>(), true);
        }
    }
    // Applied after "config", so an explicit flag overrides the password-mode bit inside the
    // config block.
    if (auto on = m.flag("password_mode")) t.set_password_mode(*on);
    return t;
}

Ds1991 parse_ds1991(Members& m) {
    Ds1991 t;
    m.exact("serial", t.serial());
    if (const Json* subkeys = m.find("subkeys")) {
        // Fewer subkeys than ds1991::kSubkeys leave the remaining ones at factory values.
        if (!subkeys->is_array() || subkeys->size() > ds1991::kSubkeys)
            fail("\"subkeys\" must be a list of at most 3 subkeys");
        for (std::size_t i = 0; i < subkeys->size(); ++i) {
            Members k((*subkeys)[i], "subkeys[" + std::to_string(i) + "]");
            auto& subkey = t.subkey(static_cast<int>(i));
            k.exact("id", subkey.id);
            k.exact("password", subkey.password);
            k.area("data", subkey.data);
            // Each subkey object is checked on its own for unknown members.
            k.finish();
        }
    }
    m.area("scratchpad", t.scratchpad());
    return t;
}

Ds1992 parse_ds1992(Members& m) {
    Ds1992 t;
    m.exact("serial", t.serial());
    m.area("memory", t.memory());
    return t;
}

// Writes one entry per number from first to last, keyed by its decimal string, in ascending order.
Json numbered_json(int first, int last, const std::function<const Bytes4&(int)>& slot) {
    Json out = Json::object();
    for (int n = first; n <= last; ++n)
        out[std::to_string(n)] = to_hex(slot(n));
    return out;
}

Json to_json(const Tag& tag) {
    // Writes every field, factory values included, under the same keys the parsers read, so a
    // saved file can be loaded back with parse_tag.
    Json j;
    j["format"] = kFormat;
    j["version"] = kVersion;
    j["type"] = tag_type_name(tag);
    std::visit(
        [&j](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, Em4100>) {
                j["serial"] = to_hex(t.id());
            } else if constexpr (std::is_same_v<T, Em4150>) {
                j["serial"] = to_hex(t.serial());
                j["password"] = to_hex(t.password());
                j["device_id"] = to_hex(t.word(em4150::kDeviceIdWord));
                j["words"] = numbered_json(em4150::kProtectionWord, em4150::kLastUserWord,
                                           [&t](int n) -> const Bytes4& { return t.word(n); });
            } else if constexpr (std::is_same_v<T, T5557>) {
                j["serial"] = to_hex(t.serial());
                j["traceability"] = to_hex(t.traceability());
                j["config"] = to_hex(t.block(t5557::kConfigBlock));
                j["password"] = to_hex(t.password());
                j["blocks"] = numbered_json(t5557::kFirstUserBlock, t5557::kLastUserBlock,
                                            [&t](int n) -> const Bytes4& { return t.block(n); });
                Json locked = Json::array();
                for (int n = 0; n < t5557::kBlocksPerPage; ++n)
                    if (t.locked(n)) locked.push_back(n);
                j["locked"] = locked;
            } else if constexpr (std::is_same_v<T, Ds1991>) {
                j["serial"] = to_hex(t.serial());
                Json subkeys = Json::array();
                for (int i = 0; i < ds1991::kSubkeys; ++i) {
                    const auto& k = t.subkey(i);
                    subkeys.push_back({{"id", to_hex(k.id)},
                                       {"password", to_hex(k.password)},
                                       {"data", to_hex(k.data)}});
                }
                j["subkeys"] = subkeys;
                j["scratchpad"] = to_hex(t.scratchpad());
            } else {
                j["serial"] = to_hex(t.serial());
                j["memory"] = to_hex(t.memory());
            }
        },
        tag);
    return j;
}

// Closes a file descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool close() {
        // The descriptor is cleared before closing, so the destructor never closes it a second
        // time. Closing an already closed Fd reports success.
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

std::string error_text() {
    return std::strerror(errno);
}

} // namespace

Tag parse_tag(std::string_view text) {
    Json j;
    try {
        j = Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        // Parse errors leave as TagFileError, the only error type callers here need to catch.
        fail(std::string("not valid JSON (") + e.what() + ")");
    }
    Members m(j, "the tag");
    // "format" and "version" may be omitted, but if present they must match exactly.
    if (const Json* format = m.find("format"); format != nullptr && *format != kFormat)
        fail(std::string("\"format\" must be \"") + kFormat + "\"");
    if (const Json* version = m.find("version"); version != nullptr && *version != kVersion)
        fail("\"version\" " + version->dump() + " is not supported (expected " +
             std::to_string(kVersion) + ")");
    const Json* type = m.find("type");
    if (type == nullptr) fail("\"type\" is missing");
    const auto* name = type->get_ptr<const std::string*>();
    std::optional<Tag> tag;
    if (name != nullptr && *name == "em4100") tag = parse_em4100(m);
    if (name != nullptr && *name == "em4150") tag = parse_em4150(m);
    if (name != nullptr && *name == "t5557") tag = parse_t5557(m);
    if (name != nullptr && *name == "ds1991") tag = parse_ds1991(m);
    if (name != nullptr && *name == "ds1992") tag = parse_ds1992(m);
    // Also reached when "type" is not a string.
    if (!tag)
        fail("\"type\" is " + type->dump() +
             "; expected \"em4100\", \"em4150\", \"t5557\", \"ds1991\" or \"ds1992\"");
    // finish() runs last, after the type's parser has asked for its own keys.
    m.finish();
    return *tag;
}

std::string tag_to_json(const Tag& tag) {
    // Two-space indentation with a trailing newline.
    return to_json(tag).dump(2) + "\n";
}

Tag load_tag_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw TagFileError(file.string() + ": cannot open: " + error_text());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw TagFileError(file.string() + ": cannot read: " + error_text());
    try {
        return parse_tag(text.str());
    } catch (const TagFileError& e) {
        // Parse errors are rethrown with the file path in front of the message.
        throw TagFileError(file.string() + ": " + e.what());
    }
}

void save_tag_file(const std::filesystem::path& file, const Tag& tag) {
    const std::string text = tag_to_json(tag);
    const std::filesystem::path folder =
        file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const auto failed = [&file](const std::string& what) {
        return TagFileError(file.string() + ": cannot save: " + what + ": " + error_text());
    };

    // The hidden temporary file sits in the target's folder, so rename() replaces the file within
    // one file system. The XXXXXX suffix is filled in by mkostemp.
    std::string name = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    Fd out(::mkostemp(name.data(), O_CLOEXEC));
    if (out.get() < 0) throw failed("cannot create a temporary file in " + folder.string());
    bool renamed = false;
    // Unlinks the temporary file on any throw before the rename. After it, the name no longer
    // exists.
    struct Cleanup {
        const std::string& name;
        const bool& renamed;
        ~Cleanup() {
            if (!renamed) ::unlink(name.c_str());
        }
    } cleanup{name, renamed};

    // Keep the permissions of the file being replaced.
    struct stat st {};
    // A new file gets 0644. fchmod is needed because mkostemp creates the file with owner-only
    // access.
    const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (::fchmod(out.get(), mode) != 0) throw failed("fchmod");
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(out.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failed("write");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data is flushed before the rename, so the target never names a file whose contents were
    // not written out.
    if (::fsync(out.get()) != 0) throw failed("fsync");
    if (!out.close()) throw failed("close");
    if (::rename(name.c_str(), file.c_str()) != 0) throw failed("rename");
    // Set straight after the rename, so a failing folder fsync does not unlink anything; the new
    // file is already in place.
    renamed = true;
    // Syncing the folder makes the rename itself durable.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) throw failed("fsync of the folder");
}

} // namespace rfsim
