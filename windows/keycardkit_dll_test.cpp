// keycardkit.dll, the C API, as a Windows front-desk program binds it: loaded
// by file name, each entry called through a stdcall (KIT_CALL) pointer. The
// golden table's keys pack, seal and unpack to their bytes; a factory-fresh
// EM4150 tag in the reader simulator on COM1 is issued, then every golden key
// is written with verification and read back.
//
//   keycardkit_dll_test.exe <golden_keys.txt>   (BRISAL_CRC8_SEED: the table's seed)
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keycardkit.h"
#include "wintest.h"

namespace {

using key_fn = int32_t(KIT_CALL*)(kk_key*);
using check_fn = int32_t(KIT_CALL*)(const kk_key*, kk_result*);
using pack_fn = int32_t(KIT_CALL*)(const kk_key*, uint8_t*, kk_result*);
using unpack_fn = int32_t(KIT_CALL*)(const uint8_t*, kk_key*, kk_result*);
using seal_fn = int32_t(KIT_CALL*)(uint8_t*, kk_result*);
using status_text_fn = int32_t(KIT_CALL*)(int32_t, int32_t, char*, int32_t);
using rf_open_fn = int32_t(KIT_CALL*)(const char*, kk_reader**, kk_result*);
using close_fn = void(KIT_CALL*)(kk_reader*);
using issue_fn = int32_t(KIT_CALL*)(kk_reader*, int32_t, int32_t, kk_cancel*, char*, kk_result*);
using write_fn = int32_t(KIT_CALL*)(kk_reader*, int32_t, const kk_key*, int32_t, int32_t,
                                    kk_cancel*, kk_write_result*, kk_result*);
using read_fn = int32_t(KIT_CALL*)(kk_reader*, int32_t, int32_t, kk_cancel*, kk_read_result*,
                                   kk_result*);

// One line of the golden table: the key as parsed from its fields and the 24 record bytes that
// packing and sealing that key must produce.
struct Row {
    std::string name;
    kk_key key{};
    uint8_t record[KK_RECORD_SIZE]{};
};

// Reads the table one whitespace-separated line at a time; a file that cannot be opened yields no
// rows, and the caller's row-count check reports that.
std::vector<Row> load(const char* path) {
    std::vector<Row> rows;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        Row row;
        std::string hotel, from, to, tfrom, tto, hex;
        // Empty lines fail the first extraction and are skipped, as are comment lines starting
        // with '#' and the line that states the table's CRC-8 seed, which the run passes to the
        // DLL through BRISAL_CRC8_SEED instead.
        if (!(in >> row.name) || row.name[0] == '#' || row.name == "crc8_seed") continue;
        kk_key& k = row.key;
        in >> k.card_type >> hotel >> k.area >> k.floor >> k.room >> k.card_serial >>
            k.floor_count >> from >> to >> tfrom >> tto >> hex;
        // snprintf cuts an overlong hotel name to fit the field and always terminates it.
        std::snprintf(k.hotel, sizeof k.hotel, "%s", hotel.c_str());
        // Both validity bounds use the same date and time layout, year-month-dayThour:minute, so
        // one sscanf pattern fills either through the pointer pair.
        for (auto [text, value] : {std::pair{&from, &k.valid_from}, std::pair{&to, &k.valid_to}})
            std::sscanf(text->c_str(), "%d-%d-%dT%d:%d", &value->year, &value->month, &value->day,
                        &value->hour, &value->minute);
        std::sscanf(tfrom.c_str(), "%d:%d", &k.time_from.hour, &k.time_from.minute);
        std::sscanf(tto.c_str(), "%d:%d", &k.time_to.hour, &k.time_to.minute);
        // The record is filled only when the hex field holds exactly two digits per byte;
        // otherwise it stays all zero and that row's byte comparisons fail.
        for (int i = 0; i < KK_RECORD_SIZE && hex.size() == 48; ++i)
            row.record[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        rows.push_back(row);
    }
    return rows;
}

} // namespace

int main(int argc, char** argv) {
    wintest::Suite t("keycardkit.dll");
    wintest::Library dll("keycardkit.dll");
    if (!t.check(dll.loaded(), "keycardkit.dll loads (with brisal.dll, zarvel.dll, mwic_32.dll)"))
        return t.finish();
    const auto key_init = dll.entry<key_fn>("kk_key_init");
    const auto key_check = dll.entry<check_fn>("kk_key_check");
    const auto key_pack = dll.entry<pack_fn>("kk_key_pack");
    const auto key_unpack = dll.entry<unpack_fn>("kk_key_unpack");
    const auto record_seal = dll.entry<seal_fn>("kk_record_seal");
    const auto status_text = dll.entry<status_text_fn>("kk_status_text");
    const auto rf_open = dll.entry<rf_open_fn>("kk_rf_open");
    const auto reader_close = dll.entry<close_fn>("kk_reader_close");
    const auto issue_card = dll.entry<issue_fn>("kk_issue_card");
    const auto write_key = dll.entry<write_fn>("kk_write_key");
    const auto read_key = dll.entry<read_fn>("kk_read_key");
    if (!t.check(key_init && key_check && key_pack && key_unpack && record_seal && status_text &&
                     rf_open && reader_close && issue_card && write_key && read_key,
                 "the entries are exported by plain name"))
        return t.finish();

    // Without an argument the table is looked for as golden_keys.txt in the working folder.
    const std::vector<Row> rows = load(argc > 1 ? argv[1] : "golden_keys.txt");
    // A short table is only reported; the loops below still run over whatever rows were read.
    t.check(rows.size() >= 5, "the golden table has its rows (%d)", static_cast<int>(rows.size()));
    kk_result r{};
    for (const Row& row : rows) {
        // Packed fresh from the row's key, then sealed in place, so the comparison covers both
        // steps against the golden bytes.
        uint8_t record[KK_RECORD_SIZE];
        const int32_t packed = key_pack(&row.key, record, &r);
        const int32_t sealed = record_seal(record, &r);
        kk_key back{};
        // Unpacking starts from the golden bytes, not from the packed ones, so a pack fault and an
        // unpack fault are told apart.
        const int32_t unpacked = key_unpack(row.record, &back, &r);
        t.check(packed == KK_OK && sealed == KK_OK && std::memcmp(record, row.record, 24) == 0 &&
                    unpacked == KK_OK && std::memcmp(&back, &row.key, sizeof back) == 0,
                "%s: packs and seals to its bytes and unpacks to its key", row.name.c_str());
    }
    kk_key bad{};
    // Starts from the library's defaults so that only the room is out of range and the check must
    // name that field.
    key_init(&bad);
    bad.room = 300;
    t.check(key_check(&bad, &r) == KK_BAD_KEY && r.field == KK_FIELD_ROOM &&
                std::strcmp(r.meaning, "room: 300 is outside 0 to 255") == 0,
            "a bad room is named (%s)", r.meaning);
    char text[KK_MEANING_SIZE];
    // Status 2 from the RF reader must map to the password-refused text, the status a tag gives on
    // a wrong password.
    status_text(2, KK_READER_RF, text, sizeof text);
    t.check(std::strcmp(text, "reader status 0x02: password refused") == 0, "status 2: %s", text);

    kk_reader* reader = nullptr;
    // The issuing and key calls below all need the reader, so the run ends here if COM1 does not
    // open.
    if (!t.check(rf_open("COM1", &reader, &r) == KK_OK, "COM1 opens (%s)", r.meaning))
        return t.finish();
    char uid[KK_UID_SIZE] = "";
    t.check(issue_card(reader, KK_CARD_EM4150, 0, nullptr, uid, &r) == KK_OK,
            "the factory-fresh EM4150 %s is issued (%s)", uid, r.meaning);
    for (const Row& row : rows) {
        kk_write_result w{};
        // Every row is written over the same tag, so each read returns the key just written, and
        // the write result must report verification and the golden record.
        const int32_t written = write_key(reader, KK_CARD_EM4150, &row.key, 1, 0, nullptr, &w, &r);
        kk_read_result back{};
        const int32_t read = read_key(reader, KK_CARD_EM4150, 0, nullptr, &back, &r);
        t.check(written == KK_OK && w.verified == 1 && std::memcmp(w.record, row.record, 24) == 0 &&
                    read == KK_OK && back.has_key == 1 &&
                    std::memcmp(&back.key, &row.key, sizeof back.key) == 0,
                "%s: written verified (%d) and read back (%d)", row.name.c_str(), written, read);
    }
    // Closed only after the last row; a failed check above does not skip it.
    reader_close(reader);
    return t.finish();
}
