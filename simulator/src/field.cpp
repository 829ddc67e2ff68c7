// The RF field: at most one tag, the dispatch of tag commands to it, and
// saving its memory back to its file.
#include <iostream>

#include "rfsim_field.h"
#include "tag_commands.h"

namespace rfsim {

namespace {

// Only upper-case hex digits count; a lower-case one makes parse_payload reject the whole payload.
int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Emits two upper-case digits per byte, high nibble first: {0x0A, 0xFF} gives "0AFF".
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// Searches the tables in this order and returns the first match, so a code repeated in a later
// table is never reached.
const detail::TagCommand* find_command(std::uint16_t code) {
    for (auto table :
         {detail::em4100_commands(), detail::em4150_commands(), detail::t5557_commands(),
          detail::ibutton_commands(), detail::ds1991_commands(), detail::ds1992_commands()})
        for (const auto& command : table)
            if (command.code == code) return &command;
    return nullptr;
}

} // namespace

namespace detail {

// Reads the fixed-width numbers first, then the rest as byte pairs; a zero width ends the numbers.
// With form {4, 2} and payload "001008", the numbers become 0x0010 and 0x08 and no bytes remain.
std::optional<Args> parse_payload(const PayloadForm& form, std::string_view payload) {
    Args args;
    std::size_t at = 0;
    for (std::uint8_t width : form.digits) {
        if (width == 0) break;
        if (payload.size() < at + width) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const int d = digit(payload[at + i]);
            if (d < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(d);
        }
        args.numbers.push_back(value);
        at += width;
    }
    // Leftover hex must pair up into bytes. When form.bytes is a fixed count, there must be
    // exactly that many bytes.
    const std::size_t rest = payload.size() - at;
    if (rest % 2 != 0) return std::nullopt;
    if (form.bytes != kAnyBytes && rest != 2 * static_cast<std::size_t>(form.bytes))
        return std::nullopt;
    for (std::size_t i = at; i < payload.size(); i += 2) {
        const int hi = digit(payload[i]);
        const int lo = digit(payload[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        args.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return args;
}

} // namespace detail

const char* tag_type_name(const Tag& tag) {
    static constexpr const char* kNames[] = {"em4100", "em4150", "t5557", "ds1991", "ds1992"};
    // The index is the variant's position, so this list must stay in the order of Tag's
    // alternatives.
    return kNames[tag.index()];
}

std::string describe(const Tag& tag) {
    const std::string serial = std::visit(
        [](const auto& t) -> std::string {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, Em4100>)
                return hex(t.id());
            else
                return hex(t.serial());
        },
        tag);
    return std::string(tag_type_name(tag)) + " serial " + serial;
}

bool same_memory(const Tag& a, const Tag& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            // The indexes matched above, so std::get cannot throw here.
            return t.memory_equals(std::get<T>(b));
        },
        a);
}

void power_up(Tag& tag) {
    std::visit([](auto& t) { t.power_up(); }, tag);
}

Field::Field() : log_([](const std::string& line) { std::cerr << "rfsim: " << line << "\n"; }) {}

// The tag is powered up before the lock, while it is still local. The file is forgotten, so later
// changes to this tag are saved nowhere.
void Field::insert(Tag tag) {
    power_up(tag);
    std::lock_guard lock(mutex_);
    tag_ = std::move(tag);
    file_.reset();
}

void Field::load(const std::filesystem::path& file) {
    // If the file cannot be read, load_tag_file throws before the lock is taken, and the field
    // keeps its old tag and file.
    Tag tag = load_tag_file(file);
    power_up(tag);
    std::lock_guard lock(mutex_);
    tag_ = std::move(tag);
    file_ = file;
    write_log("loaded " + rfsim::describe(*tag_) + " from " + file.string());
}

void Field::remove() {
    std::lock_guard lock(mutex_);
    tag_.reset();
    file_.reset();
}

bool Field::empty() const {
    std::lock_guard lock(mutex_);
    return !tag_;
}

std::optional<std::filesystem::path> Field::file() const {
    std::lock_guard lock(mutex_);
    return file_;
}

// Returns a copy, so the caller cannot change the tag in the field.
std::optional<Tag> Field::tag() const {
    std::lock_guard lock(mutex_);
    return tag_;
}

std::string Field::describe() const {
    std::lock_guard lock(mutex_);
    return tag_ ? rfsim::describe(*tag_) : "empty";
}

void Field::power_cycle() {
    std::lock_guard lock(mutex_);
    if (tag_) power_up(*tag_);
}

void Field::set_log(Log log) {
    std::lock_guard lock(mutex_);
    log_ = std::move(log);
}

void Field::log(const std::string& line) const {
    std::lock_guard lock(mutex_);
    write_log(line);
}

// Callers must already hold mutex_; log() is the locking entry point.
void Field::write_log(const std::string& line) const {
    if (log_) log_(line);
}

// Writes only when the tag came from a file and the command changed its memory, so reads never
// touch the file.
void Field::store(const Tag& next) {
    if (!file_ || !tag_ || same_memory(*tag_, next)) return;
    save_tag_file(*file_, next);
}

std::optional<Reply> Field::handle(const Request& request) {
    const detail::TagCommand* command = find_command(request.code);
    // An unknown code gets no reply at all, which leaves the caller to answer it. A known code
    // with a bad payload gets a status instead.
    if (command == nullptr) return std::nullopt;
    // Parsing needs no tag, so it runs before the lock is taken.
    const auto args = detail::parse_payload(command->form, request.payload);
    if (!args) return Reply{ZARVEL_STATUS_BAD_PAYLOAD, {}};

    std::lock_guard lock(mutex_);
    if (!tag_) return Reply{ZARVEL_STATUS_NO_TAG, {}};
    // The command runs on a copy, which replaces the tag only once its file
    // holds it: a failed save changes nothing.
    Tag next = *tag_;
    Reply reply = command->run(next, *args);
    try {
        store(next);
    } catch (const TagFileError& e) {
        write_log(std::string(command->name) + " not applied: " + e.what());
        return Reply{ZARVEL_STATUS_STORE_FAILED, {}};
    }
    *tag_ = std::move(next);
    // Truncation happens only after the new state is committed, so a long reply never affects what
    // is stored.
    if (reply.data.size() > kMaxReplyData) reply.data.resize(kMaxReplyData);
    return reply;
}

} // namespace rfsim
