// The C API: each export converts its arguments to the front-desk layer's types,
// calls the layer once and converts the answer back. Nothing is thrown across.
#include "keycardkit.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <stop_token>
#include <string>

#include "brisal.h"
#include "frontdesk.h"

// Opaque handle behind kk_reader*; deleting it in kk_reader_close destroys the layer's reader
// through the unique_ptr.
struct kk_reader {
    std::unique_ptr<frontdesk::Reader> reader;
};

// Each wait takes a stop_token from this source; a token shares the stop state, so a wait keeps
// working after kk_cancel_free deletes the handle.
struct kk_cancel {
    std::stop_source source;
};

namespace {

// The Python and .NET bindings lay out kk_key as 88 bytes and kk_result as 172 bytes, so any field
// change must keep these sizes or update the bindings as well.
static_assert(sizeof(kk_key) == 88 && sizeof(kk_result) == 172,
              "the bindings declare these layouts byte for byte");
// The C API, the layer and Brisal must agree on the 24-byte record, because records are copied
// between them with fixed lengths.
static_assert(KK_RECORD_SIZE == frontdesk::kRecordSize && KK_RECORD_SIZE == BRISAL_KEY_RECORD_SIZE);
static_assert(KK_DATA_HEADER_SIZE == frontdesk::kDataHeaderSize);
static_assert(KK_DATA_RECORD_SIZE == frontdesk::kDataRecordSize);
static_assert(KK_MAX_RECORD_COUNT == frontdesk::kMaxRecordCount);
// Only the first, a middle and the last field are checked; kk_field_name and bad_key cast between
// the two numberings directly.
static_assert(static_cast<int>(frontdesk::KeyField::card_type) == KK_FIELD_CARD_TYPE &&
                  static_cast<int>(frontdesk::KeyField::room) == KK_FIELD_ROOM &&
                  static_cast<int>(frontdesk::KeyField::time_to) == KK_FIELD_TIME_TO,
              "kk_field numbers the layer's key fields in the same order");

// Indexed by the kk_card value, so the order must stay em4150, t5557, sle4442, at24c64 to match
// KK_CARD_* 0 to 3.
constexpr frontdesk::Card kCards[] = {frontdesk::Card::em4150, frontdesk::Card::t5557,
                                      frontdesk::Card::sle4442, frontdesk::Card::at24c64};

// Copies text into a caller's buffer of `size` bytes, cut to fit, NUL-terminated.
void copy_text(char* out, std::size_t size, const std::string& text) {
    if (out == nullptr || size == 0) return;
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Fills *result only when one was given and returns the outcome, so each caller can end with
// "return finish(...)".
int32_t finish(kk_result* result, int32_t outcome, int32_t code, const std::string& meaning,
               int32_t field = KK_FIELD_NONE) {
    if (result != nullptr) {
        result->outcome = outcome;
        result->code = code;
        result->field = field;
        copy_text(result->meaning, sizeof result->meaning, meaning);
    }
    return outcome;
}

int32_t ok(kk_result* result) {
    return finish(result, KK_OK, 0, "success");
}

int32_t bad_argument(kk_result* result, const std::string& why) {
    return finish(result, KK_BAD_ARGUMENT, 0, why);
}

// The outcome is KK_BAD_KEY with code 0, because no library call was made; the field number comes
// from the error.
int32_t bad_key(kk_result* result, const frontdesk::KeyError& error) {
    return finish(result, KK_BAD_KEY, 0, error.what(), static_cast<int32_t>(error.field()));
}

// The layer's result as a kk_outcome.
int32_t report(kk_result* result, const frontdesk::Result& r) {
    int32_t outcome = KK_FAILED;
    switch (r.outcome) {
    case frontdesk::Outcome::ok:
        outcome = KK_OK;
        break;
    case frontdesk::Outcome::failed:
        outcome = KK_FAILED;
        break;
    case frontdesk::Outcome::not_verified:
        outcome = KK_NOT_VERIFIED;
        break;
    case frontdesk::Outcome::no_card:
        outcome = KK_NO_CARD;
        break;
    case frontdesk::Outcome::cancelled:
        outcome = KK_CANCELLED;
        break;
    case frontdesk::Outcome::bad_input:
        outcome = KK_BAD_INPUT;
        break;
    case frontdesk::Outcome::unreachable:
        outcome = KK_UNREACHABLE;
        break;
    case frontdesk::Outcome::bad_checksum:
        outcome = KK_BAD_CHECKSUM;
        break;
    }
    return finish(result, outcome, r.code, r.meaning);
}

// Runs `body`, turning anything thrown into a result.
template <typename Body> int32_t guarded(kk_result* result, Body&& body) noexcept {
    try {
        return body();
    } catch (const frontdesk::KeyError& e) {
        return bad_key(result, e);
    } catch (const std::bad_alloc&) {
        return finish(result, KK_INTERNAL, 0, "out of memory");
    } catch (const std::exception& e) {
        return finish(result, KK_INTERNAL, 0, std::string("internal failure: ") + e.what());
    } catch (...) {
        return finish(result, KK_INTERNAL, 0, "internal failure");
    }
}

frontdesk::DateTime to_layer(const kk_date_time& v) {
    return {v.year, v.month, v.day, v.hour, v.minute};
}
kk_date_time to_c(const frontdesk::DateTime& v) {
    return {v.year, v.month, v.day, v.hour, v.minute};
}

// Field by field; values are copied unchecked, and range checks are left to frontdesk::validate or
// to_record.
frontdesk::Key to_layer(const kk_key& k) {
    frontdesk::Key key;
    key.card_type = k.card_type;
    // Not NUL-terminated within its array: all eight characters, which the
    // layer refuses as too long.
    key.hotel.assign(k.hotel, strnlen(k.hotel, sizeof k.hotel));
    key.area = k.area;
    key.floor = k.floor;
    key.room = k.room;
    key.card_serial = k.card_serial;
    key.floor_count = k.floor_count;
    key.valid_from = to_layer(k.valid_from);
    key.valid_to = to_layer(k.valid_to);
    key.time_from = {k.time_from.hour, k.time_from.minute};
    key.time_to = {k.time_to.hour, k.time_to.minute};
    return key;
}

// kk_key{} zeroes everything first; the hotel text is cut to 7 characters and a NUL by copy_text.
kk_key to_c(const frontdesk::Key& key) {
    kk_key k{};
    k.card_type = key.card_type;
    copy_text(k.hotel, sizeof k.hotel, key.hotel);
    k.area = key.area;
    k.floor = key.floor;
    k.room = key.room;
    k.card_serial = key.card_serial;
    k.floor_count = key.floor_count;
    k.valid_from = to_c(key.valid_from);
    k.valid_to = to_c(key.valid_to);
    k.time_from = {key.time_from.hour, key.time_from.minute};
    k.time_to = {key.time_to.hour, key.time_to.minute};
    return k;
}

// Reads exactly record.size() (24) bytes from the caller's pointer.
frontdesk::Record to_record(const uint8_t* bytes) {
    frontdesk::Record record{};
    std::copy_n(bytes, record.size(), record.begin());
    return record;
}

// Valid values are 0 to 3, the indices of kCards.
bool known_card(int32_t card) {
    return card >= 0 && card < static_cast<int32_t>(std::size(kCards));
}

// The arguments every card operation shares, checked; a non-OK outcome when bad.
int32_t check_operation(kk_reader* reader, int32_t card, int32_t wait_ms, kk_result* result) {
    if (reader == nullptr || !reader->reader) return bad_argument(result, "reader is null");
    if (!known_card(card)) return bad_argument(result, "unknown card kind " + std::to_string(card));
    if (wait_ms < 0) return bad_argument(result, "wait must not be negative");
    return KK_OK;
}

// Without a cancel handle the stop token is default-constructed and is never stopped, so the wait
// ends only by its timeout.
frontdesk::Wait wait_of(int32_t wait_ms, kk_cancel* cancel) {
    frontdesk::Wait wait;
    wait.timeout = std::chrono::milliseconds(wait_ms);
    if (cancel != nullptr) wait.stop = cancel->source.get_token();
    return wait;
}

// Opens a reader with `open` (which returns the layer's reader) into *out.
template <typename Open>
int32_t open_reader(kk_reader** out, kk_result* result, Open open) noexcept {
    try {
        auto reader = std::make_unique<kk_reader>();
        reader->reader = open();
        *out = reader.release();
        return ok(result);
    } catch (const frontdesk::ReaderError& e) {
        return finish(result, KK_READER_ERROR, e.code(), e.what());
    } catch (const std::invalid_argument& e) {
        return bad_argument(result, e.what());
    } catch (const std::bad_alloc&) {
        return finish(result, KK_INTERNAL, 0, "out of memory");
    } catch (const std::exception& e) {
        return finish(result, KK_INTERNAL, 0, std::string("internal failure: ") + e.what());
    } catch (...) {
        return finish(result, KK_INTERNAL, 0, "internal failure");
    }
}

// Writes nothing when out is null; verified becomes 0 or 1.
void fill_write(kk_write_result* out, const frontdesk::KeyWrite& written) {
    if (out == nullptr) return;
    std::copy(written.record.begin(), written.record.end(), out->record);
    copy_text(out->card_uid, sizeof out->card_uid, written.card_uid);
    out->verified = written.verified ? 1 : 0;
}

} // namespace

extern "C" {

// A null key returns before guarded because there is no kk_result to fill; guarded is given null
// for the same reason.
KIT_EXPORT int32_t KIT_CALL kk_key_init(kk_key* key) {
    if (key == nullptr) return KK_BAD_ARGUMENT;
    return guarded(nullptr, [&] {
        *key = to_c(frontdesk::Key{});
        return static_cast<int32_t>(KK_OK);
    });
}

KIT_EXPORT int32_t KIT_CALL kk_key_check(const kk_key* key, kk_result* result) {
    if (key == nullptr) return bad_argument(result, "key is null");
    // The C key is converted, then validated; the first bad field becomes KK_BAD_KEY, and nothing
    // else is done.
    return guarded(result, [&] {
        if (auto error = frontdesk::validate(to_layer(*key))) return bad_key(result, *error);
        return ok(result);
    });
}

// The caller's record is written only after to_record returns, so a KeyError thrown for a bad
// field leaves it untouched.
KIT_EXPORT int32_t KIT_CALL kk_key_pack(const kk_key* key, uint8_t record[KK_RECORD_SIZE],
                                        kk_result* result) {
    if (key == nullptr || record == nullptr) return bad_argument(result, "key or record is null");
    return guarded(result, [&] {
        const auto bytes = frontdesk::to_record(to_layer(*key));
        std::copy(bytes.begin(), bytes.end(), record);
        return ok(result);
    });
}

// *key is assigned only after from_record succeeds; a date or time that does not decode throws a
// KeyError, which guarded turns into KK_BAD_KEY.
KIT_EXPORT int32_t KIT_CALL kk_key_unpack(const uint8_t record[KK_RECORD_SIZE], kk_key* key,
                                          kk_result* result) {
    if (key == nullptr || record == nullptr) return bad_argument(result, "key or record is null");
    return guarded(result, [&] {
        *key = to_c(frontdesk::from_record(to_record(record)));
        return ok(result);
    });
}

// Only byte 23 of the sealed copy goes back into the caller's record, so bytes 0 to 22 are never
// changed.
KIT_EXPORT int32_t KIT_CALL kk_record_seal(uint8_t record[KK_RECORD_SIZE], kk_result* result) {
    if (record == nullptr) return bad_argument(result, "record is null");
    return guarded(result, [&] {
        // sealed gives no value when the seed setting is malformed; that case is reported with
        // BRISAL_SETTINGS_ERROR and its meaning as an RF code.
        const auto sealed = frontdesk::sealed(to_record(record));
        if (!sealed)
            return finish(result, KK_FAILED, BRISAL_SETTINGS_ERROR,
                          frontdesk::meaning(BRISAL_SETTINGS_ERROR, frontdesk::ReaderKind::rf));
        record[KK_RECORD_SIZE - 1] = (*sealed)[KK_RECORD_SIZE - 1];
        return ok(result);
    });
}

// Values outside 0 to 10, including KK_FIELD_NONE, give "".
KIT_EXPORT const char* KIT_CALL kk_field_name(int32_t field) {
    if (field < KK_FIELD_CARD_TYPE || field > KK_FIELD_TIME_TO) return "";
    return frontdesk::key_field_name(static_cast<frontdesk::KeyField>(field));
}

KIT_EXPORT const char* KIT_CALL kk_outcome_name(int32_t outcome) {
    // Position i names kk_outcome value i; the 12 entries cover KK_OK to KK_INTERNAL.
    static const char* const names[] = {
        "ok",        "failed",       "not verified", "no card",
        "cancelled", "bad input",    "bad checksum", "reader unreachable",
        "bad key",   "bad argument", "reader error", "internal failure",
    };
    if (outcome < 0 || outcome >= static_cast<int32_t>(std::size(names))) return "unknown outcome";
    return names[outcome];
}

KIT_EXPORT const char* KIT_CALL kk_card_name(int32_t card) {
    return known_card(card) ? frontdesk::card_name(kCards[card]) : "";
}

// Any reader value other than KK_READER_CONTACT is treated as RF. The full length is returned even
// when the text was cut: a 30-character meaning into 10 bytes writes 9 characters and returns 30.
KIT_EXPORT int32_t KIT_CALL kk_status_text(int32_t code, int32_t reader, char* text, int32_t size) {
    if (text == nullptr || size < 1) return -1;
    try {
        const auto kind = reader == KK_READER_CONTACT ? frontdesk::ReaderKind::contact
                                                      : frontdesk::ReaderKind::rf;
        const std::string meaning = frontdesk::meaning(code, kind);
        copy_text(text, static_cast<std::size_t>(size), meaning);
        return static_cast<int32_t>(meaning.size());
    } catch (...) {
        copy_text(text, static_cast<std::size_t>(size), "out of memory");
        return -1;
    }
}

KIT_EXPORT int32_t KIT_CALL kk_rf_open(const char* port, kk_reader** reader, kk_result* result) {
    if (port == nullptr || reader == nullptr) return bad_argument(result, "port or reader is null");
    // The port name is checked by the RfReader constructor, whose invalid_argument becomes
    // KK_BAD_ARGUMENT in open_reader.
    return open_reader(reader, result, [port]() -> std::unique_ptr<frontdesk::Reader> {
        return std::make_unique<frontdesk::RfReader>(port);
    });
}

KIT_EXPORT int32_t KIT_CALL kk_contact_open(int32_t port, int32_t baud, kk_reader** reader,
                                            kk_result* result) {
    if (reader == nullptr) return bad_argument(result, "reader is null");
    return open_reader(reader, result, [port, baud]() -> std::unique_ptr<frontdesk::Reader> {
        return std::make_unique<frontdesk::ContactReader>(port, baud);
    });
}

// Deleting null does nothing, so a null reader is ignored.
KIT_EXPORT void KIT_CALL kk_reader_close(kk_reader* reader) {
    delete reader;
}

KIT_EXPORT int32_t KIT_CALL kk_reader_kind_of(const kk_reader* reader) {
    if (reader == nullptr || !reader->reader) return -1;
    return reader->reader->kind() == frontdesk::ReaderKind::rf ? KK_READER_RF : KK_READER_CONTACT;
}

// nothrow new gives null instead of throwing when memory runs out.
KIT_EXPORT kk_cancel* KIT_CALL kk_cancel_new(void) {
    return new (std::nothrow) kk_cancel;
}

KIT_EXPORT void KIT_CALL kk_cancel_request(kk_cancel* cancel) {
    if (cancel != nullptr) cancel->source.request_stop();
}

KIT_EXPORT void KIT_CALL kk_cancel_free(kk_cancel* cancel) {
    delete cancel;
}

// The key is validated before any wait or card access, so a bad key returns KK_BAD_KEY without
// sending anything.
KIT_EXPORT int32_t KIT_CALL kk_write_key(kk_reader* reader, int32_t card, const kk_key* key,
                                         int32_t verify, int32_t wait_ms, kk_cancel* cancel,
                                         kk_write_result* out, kk_result* result) {
    if (key == nullptr) return bad_argument(result, "key is null");
    if (const int32_t bad = check_operation(reader, card, wait_ms, result); bad != KK_OK)
        return bad;
    return guarded(result, [&] {
        const frontdesk::Key typed = to_layer(*key);
        if (auto error = frontdesk::validate(typed)) return bad_key(result, *error);
        const auto written = frontdesk::write_key(*reader->reader, kCards[card], typed,
                                                  {verify != 0, wait_of(wait_ms, cancel)});
        fill_write(out, written);
        return report(result, written.result);
    });
}

// The bytes are not validated as a key; bytes 0 to 22 are written as they are.
KIT_EXPORT int32_t KIT_CALL kk_write_record(kk_reader* reader, int32_t card,
                                            const uint8_t record[KK_RECORD_SIZE], int32_t verify,
                                            int32_t wait_ms, kk_cancel* cancel,
                                            kk_write_result* out, kk_result* result) {
    if (record == nullptr) return bad_argument(result, "record is null");
    if (const int32_t bad = check_operation(reader, card, wait_ms, result); bad != KK_OK)
        return bad;
    return guarded(result, [&] {
        const auto written =
            frontdesk::write_record(*reader->reader, kCards[card], to_record(record),
                                    {verify != 0, wait_of(wait_ms, cancel)});
        fill_write(out, written);
        return report(result, written.result);
    });
}

KIT_EXPORT int32_t KIT_CALL kk_read_key(kk_reader* reader, int32_t card, int32_t wait_ms,
                                        kk_cancel* cancel, kk_read_result* out, kk_result* result) {
    if (const int32_t bad = check_operation(reader, card, wait_ms, result); bad != KK_OK)
        return bad;
    return guarded(result, [&] {
        const auto read =
            frontdesk::read_key(*reader->reader, kCards[card], wait_of(wait_ms, cancel));
        // *out is zeroed first, so has_key 0 leaves a zero key and an empty card_uid when no
        // serial was seen.
        if (out != nullptr) {
            *out = kk_read_result{};
            std::copy(read.record.begin(), read.record.end(), out->record);
            copy_text(out->card_uid, sizeof out->card_uid, read.card_uid);
            out->has_key = read.key ? 1 : 0;
            if (read.key) out->key = to_c(*read.key);
        }
        return report(result, read.result);
    });
}

// The counts are zeroed before any check, so even a bad-argument return leaves 0 in them.
KIT_EXPORT int32_t KIT_CALL kk_read_records(kk_reader* reader, int32_t card, int32_t first,
                                            int32_t count, int32_t wait_ms, kk_cancel* cancel,
                                            uint8_t header[KK_DATA_HEADER_SIZE], uint8_t* records,
                                            int32_t* delivered, int32_t* first_delivered,
                                            char* card_uid, kk_result* result) {
    if (delivered != nullptr) *delivered = 0;
    if (first_delivered != nullptr) *first_delivered = 0;
    if (const int32_t bad = check_operation(reader, card, wait_ms, result); bad != KK_OK)
        return bad;
    if (count < 0 || count > KK_MAX_RECORD_COUNT)
        return bad_argument(result,
                            "count must lie in 0 to " + std::to_string(KK_MAX_RECORD_COUNT));
    if (count > 0 && records == nullptr) return bad_argument(result, "records is null");
    return guarded(result, [&] {
        const auto read = frontdesk::read_records(*reader->reader, kCards[card], first, count,
                                                  wait_of(wait_ms, cancel));
        if (header != nullptr) std::copy(read.header.begin(), read.header.end(), header);
        // Never copies more than count records into the caller's buffer, even if the layer
        // delivered more.
        const std::size_t n = std::min(read.records.size(), static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < n; ++i)
            std::copy(read.records[i].begin(), read.records[i].end(),
                      records + i * KK_DATA_RECORD_SIZE);
        if (delivered != nullptr) *delivered = static_cast<int32_t>(n);
        if (first_delivered != nullptr) *first_delivered = read.first;
        if (first_delivered != nullptr) *first_delivered = read.first;
        copy_text(card_uid, KK_UID_SIZE, read.card_uid);
        return report(result, read.result);
    });
}

KIT_EXPORT int32_t KIT_CALL kk_issue_card(kk_reader* reader, int32_t card, int32_t wait_ms,
                                          kk_cancel* cancel, char* card_uid, kk_result* result) {
    if (const int32_t bad = check_operation(reader, card, wait_ms, result); bad != KK_OK)
        return bad;
    // The card_uid buffer is filled whatever the outcome; copy_text skips it when null.
    return guarded(result, [&] {
        const auto issued =
            frontdesk::issue_card(*reader->reader, kCards[card], wait_of(wait_ms, cancel));
        copy_text(card_uid, KK_UID_SIZE, issued.card_uid);
        return report(result, issued.result);
    });
}

// Returns the layer's version string directly; the header states it is never null and in static
// storage.
KIT_EXPORT const char* KIT_CALL kk_version(void) {
    return frontdesk::version();
}

} // extern "C"
