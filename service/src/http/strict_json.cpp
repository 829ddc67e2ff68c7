/*
 * Parses a JSON body through nlohmann's SAX interface instead of its DOM parser, so that
 * StrictBuilder can refuse the body as soon as the lexer reports the offending item. That covers a
 * duplicate member, a NUL inside a string, an out-of-range number, too deep nesting and trailing
 * bytes. parse_strict_json first rejects any raw NUL byte, then drives sax_parse with the builder.
 * The builder keeps a stack of Frames, one per open object or array, each pointing at the json
 * slot it fills, and uses them to name the member at fault. The first failure recorded is the one
 * thrown; a callback returning false stops the parse.
 */
#include "strict_json.h"

#include <set>
#include <vector>

namespace keycardd::http {

using nlohmann::json;

namespace {

// Builds the value as nlohmann's own DOM builder does, and refuses what the
// strict rules forbid as soon as it is seen.
class StrictBuilder {
  public:
    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const std::string& text) {
        // The lexer hands over an integer literal that fits no 64-bit
        // integer as a float.
        const bool integer_literal = text.find_first_of(".eE") == std::string::npos;
        // The bounds are 2^64 and -2^63, one past the largest unsigned and the smallest signed
        // 64-bit value, so a float outside them fits neither integer type. For example 1e30 is
        // refused here, while 1.5 goes on to put.
        if (integer_literal || v >= 18446744073709551616.0 || v < -9223372036854775808.0)
            return fail(out_of_range(text));
        return put(json(v));
    }
    bool string(std::string& v) {
        if (v.find('\0') != std::string::npos)
            return fail(in_member("holds a NUL character (\\u0000)"));
        return put(json(std::move(v)));
    }
    bool binary(json::binary_t&) { return fail(in_member("holds binary data")); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool key(std::string& name) {
        Frame& top = frames_.back();
        // seen holds every name this object has given, so a second insert fails; the path is built
        // with join because top.key still names the previous member.
        if (!top.seen.insert(name).second) {
            const std::string path = join(name);
            return fail(JsonError("the member \"" + path + "\" appears twice", path));
        }
        top.key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& e) {
        // 406 is nlohmann's id for a number literal too large to store, such as 1e999, which
        // reaches this callback instead of number_float.
        if (e.id == 406) return fail(out_of_range(token));
        // complete_ is set once the top-level value ends, so an error after that point means extra
        // bytes rather than broken JSON.
        if (complete_)
            return fail(JsonError("the body holds bytes after its JSON value (at byte " +
                                      std::to_string(position) + ")",
                                  ""));
        return fail(
            JsonError("the body is not valid JSON (at byte " + std::to_string(position) + ")", ""));
    }

    json take() { return std::move(root_); }
    const JsonError& error() const { return *error_; }
    bool failed() const { return error_.has_value(); }

  private:
    // value points at root_ or at an element of the parent container. A parent is only appended to
    // after its child frame is popped, so the pointer stays valid while the frame is open.
    struct Frame {
        json* value;
        std::set<std::string> seen; // member names of an object
        std::string key;            // the member being read
        std::size_t index = 0;      // the element being read, in an array
    };

    bool put(json&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            complete_ = true;
            return true;
        }
        Frame& top = frames_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(v));
            ++top.index;
        } else {
            (*top.value)[top.key] = std::move(v);
        }
        return true;
    }

    bool open(json&& empty) {
        // One frame is pushed per open container, so with kMaxJsonDepth at 32 the 33rd nested
        // container is refused.
        if (frames_.size() >= kMaxJsonDepth)
            return fail(
                JsonError("the body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels",
                          member_path()));
        json* slot = nullptr;
        if (frames_.empty()) {
            root_ = std::move(empty);
            slot = &root_;
        } else if (Frame& top = frames_.back(); top.value->is_array()) {
            top.value->push_back(std::move(empty));
            slot = &top.value->back();
        } else {
            slot = &((*top.value)[top.key] = std::move(empty));
        }
        frames_.push_back({slot, {}, {}, 0});
        return true;
    }

    bool close() {
        frames_.pop_back();
        if (frames_.empty())
            complete_ = true;
        else if (frames_.back().value->is_array())
            ++frames_.back().index;
        return true;
    }

    // The path of the value being read: "key.room", "rooms[2]".
    std::string member_path() const {
        std::string path;
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const Frame& f = frames_[i];
            if (f.value->is_array()) {
                path += "[" + std::to_string(f.index) + "]";
            } else if (!f.key.empty() || i + 1 < frames_.size()) {
                path += (path.empty() ? "" : ".") + f.key;
            }
        }
        return path;
    }

    // The path of the member `name` of the object being read.
    std::string join(const std::string& name) const {
        std::string path;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& f = frames_[i];
            // Walks every frame but the innermost object, whose member is name: an outer object
            // reading "key" plus name "room" gives "key.room".
            path += f.value->is_array() ? "[" + std::to_string(f.index) + "]"
                                        : (path.empty() ? "" : ".") + f.key;
        }
        return path + (path.empty() ? "" : ".") + name;
    }

    JsonError in_member(const std::string& what) const {
        const std::string path = frames_.empty() ? "" : member_path();
        return JsonError((path.empty() ? "the body " : "the member \"" + path + "\" ") + what,
                         path);
    }

    JsonError out_of_range(const std::string& text) const {
        // Long literals are cut to 40 characters, so a huge number cannot swell the message.
        const std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
        return in_member("holds the number " + shown +
                         ", which is out of the range of a 64-bit integer");
    }

    bool fail(JsonError e) {
        // Only the first error is kept, so a later report cannot replace the cause first found.
        if (!error_) error_ = std::move(e);
        return false;
    }

    json root_;
    std::vector<Frame> frames_;
    bool complete_ = false;
    std::optional<JsonError> error_;
};

} // namespace

json parse_strict_json(std::string_view text) {
    // nlohmann's lexer takes a NUL byte for the end of the input, which would
    // hide whatever follows it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw JsonError("the body holds a NUL byte (at byte " + std::to_string(nul) + ")", "");
    StrictBuilder builder;
    // The arguments ask for plain JSON and strict mode, in which the input must be one value with
    // only white space after it; the final false leaves comments unaccepted.
    const bool ok = json::sax_parse(text, &builder, json::input_format_t::json, true, false);
    if (!ok || builder.failed()) {
        // A false result with no recorded error falls back to a generic sentence.
        if (builder.failed()) throw builder.error();
        throw JsonError("the body is not valid JSON", "");
    }
    return builder.take();
}

} // namespace keycardd::http
