/*
 * Plugs the PMS link into the service as an optional module. parse_pms turns the [pms] table into
 * shared const settings. check_pms reconciles pms.rooms with [rooms] and checks that each key
 * coder's reader exists and fits its card. pms_extension's create builds a PmsModule only when
 * those settings are present. PmsModule copies the settings with the service's room map, then
 * wires a ServiceDesk and a JournalSerials into a KeyHandler that its PmsClient drives.
 * ServiceDesk does card writes, reads and checkouts through the service's CardOperations and
 * Journal, and JournalSerials keeps door serials in the journal.
 */
#include "module.h"

#include <filesystem>
#include <iostream>
#include <memory>

#include "journal.h"
#include "operations.h"
#include "pmslink/client.h"
#include "pmslink/keys.h"
#include "settings.h"
#include "site/settings.h"

namespace keycardd {

namespace {

using Settings = std::shared_ptr<const pmslink::Settings>;

void log_line(const std::string& line) {
    // The whole line is built into one string before a single write and flush, so lines from
    // different threads are not split into pieces.
    std::cerr << "keycardd: " + line + "\n" << std::flush;
}

// What an operation's status means to the PMS link.
pmslink::Outcome to_outcome(OpStatus status) {
    // Statuses the link has its own word for map one to one, and a checksum fault is reported as a
    // bad key. Stopping, withdrawn and unreachable all read as unreachable, while card, journal,
    // reader and key faults leave the switch and become failed.
    switch (status) {
    case OpStatus::ok:
        return pmslink::Outcome::ok;
    case OpStatus::no_card:
        return pmslink::Outcome::no_card;
    case OpStatus::busy:
        return pmslink::Outcome::busy;
    case OpStatus::not_verified:
        return pmslink::Outcome::not_verified;
    case OpStatus::bad_checksum:
        return pmslink::Outcome::bad_key;
    case OpStatus::unreachable:
    case OpStatus::stopping:
    case OpStatus::withdrawn:
        return pmslink::Outcome::unreachable;
    case OpStatus::card_failed:
    case OpStatus::journal_failed:
    case OpStatus::unknown_reader:
    case OpStatus::wrong_reader:
    case OpStatus::invalid_key:
        break;
    }
    return pmslink::Outcome::failed;
}

// The card desk the link's requests reach: the service's own operations.
class ServiceDesk : public pmslink::CardDesk {
  public:
    // client_ labels the journal rows this desk starts with the PMS address: host "pms" and port
    // 5010 give "PMS pms:5010". rooms_ refers to the settings' map, so those settings must outlive
    // the desk.
    ServiceDesk(CardOperations& cards, Journal& journal, const pmslink::Settings& settings)
        : cards_(cards), journal_(journal), rooms_(settings.rooms),
          client_("PMS " + settings.host + ":" + std::to_string(settings.port)) {}

    pmslink::CardResult write_key(const pmslink::KeyOrder& order) override {
        // A remote desk's reader that is already busy is refused before CardOperations is asked to
        // do anything.
        if (desk_reader_busy(order.reader)) return busy();
        // Every PMS key is written with verify on and no caller-gone signal, and its client is
        // tagged with the workstation and "pms".
        const EncodeJob job{.reader = order.reader,
                            .card = order.card,
                            .key = order.key,
                            .verify = true,
                            .client = Client{client_, order.workstation, "pms"},
                            .operation = order.operation,
                            .room_number = order.room_number,
                            .reservation = order.reservation,
                            .caller_gone = {}};
        const EncodeOutcome out = cards_.encode_key(job);
        // Only failures are logged, and the room number lets the line be matched to the PMS order.
        if (out.status != OpStatus::ok)
            log_line("PMS link: room " + order.room_number + ": " + out.message);
        // A missing result code becomes 0. The slot that read_key fills with the key read off the
        // card stays empty here.
        return pmslink::CardResult{to_outcome(out.status), out.result.value_or(0), out.meaning,
                                   out.card_uid,           std::nullopt,           out.journal_id};
    }

    pmslink::CardResult read_key(const pmslink::EncoderEntry& encoder,
                                 const std::string& workstation) override {
        if (desk_reader_busy(encoder.reader)) return busy();
        // Reads use the encoder's configured reader and card kind under the fixed operation name
        // "pms-read-key".
        const ReadJob job{.reader = encoder.reader,
                          .card = encoder.card,
                          .client = Client{client_, workstation, "pms"},
                          .operation = "pms-read-key",
                          .caller_gone = {}};
        const ReadOutcome out = cards_.read_key(job);
        pmslink::CardResult r{to_outcome(out.status), out.result.value_or(0), out.meaning,
                              out.card_uid,           std::nullopt,           out.journal_id};
        // The key read off the card goes back to the link only on success.
        if (r.outcome == pmslink::Outcome::ok) r.key = out.key;
        return r;
    }

    void note_checkout(const std::string& room_number, const std::string& workstation,
                       const std::string& reservation) override {
        // A room number the map does not know still gets a journal row, just without a room.
        const auto place = rooms_.find(room_number);
        // A checkout touches no card. A row is begun and at once finished with result 0, so it
        // shows in the journal like any other operation.
        const auto id = journal_.begin({.client = client_,
                                        .workstation = workstation,
                                        .reader = {},
                                        .operation = "pms-checkout",
                                        .card = {},
                                        .room = place ? std::optional(place->room) : std::nullopt,
                                        .valid_from = {},
                                        .valid_to = {},
                                        .record = {},
                                        .room_number = room_number,
                                        .reservation = reservation,
                                        .operator_name = "pms"});
        // With room 101 and reservation R7 the meaning reads "checked out room 101 (reservation
        // R7)". With no reservation the bracket is left out.
        const std::string reserved =
            reservation.empty() ? "" : " (reservation " + reservation + ")";
        journal_.finish(id, {.result = 0,
                             .meaning = "checked out room " + room_number + reserved,
                             .card_uid = {},
                             .verified = std::nullopt,
                             .room = std::nullopt,
                             .valid_from = {},
                             .valid_to = {},
                             .record = {},
                             .room_number = {}});
    }

    void note_unanswered(std::int64_t journal_row) override {
        journal_.mark_unanswered(journal_row);
    }

  private:
    // A desk's reader with an operation running or queued on it is answered
    // busy at once, as a local encoder with a request under way is.
    bool desk_reader_busy(const std::string& reader) const {
        // Only the first reader with that name counts. A reader with no desk is never refused here
        // and goes on to CardOperations.
        for (const ReaderStatus& s : cards_.readers())
            if (s.name == reader) return !s.desk.empty() && s.state == "busy";
        return false;
    }
    static pmslink::CardResult busy() {
        // Result 0 with no card UID or key, since no operation was started.
        return pmslink::CardResult{pmslink::Outcome::busy, 0, "busy", {}, std::nullopt};
    }

    CardOperations& cards_;
    Journal& journal_;
    const frontdesk::RoomMap& rooms_;
    std::string client_;
};

// Each door's card serial number, kept in the journal.
class JournalSerials : public pmslink::RoomSerials {
  public:
    explicit JournalSerials(Journal& journal) : journal_(journal) {}
    // The class holds no copy of the serials; every call goes to the journal.
    int current(const std::string& door) override { return journal_.card_serial(door); }
    void store(const std::string& door, int serial) override {
        journal_.store_card_serial(door, serial);
    }

  private:
    Journal& journal_;
};

// The link's settings with the service's room map.
Settings with_rooms(const pmslink::Settings& settings, const frontdesk::RoomMap& rooms) {
    // The parsed settings stay const and shared. This copy takes the service's map in place of
    // their rooms, and check_pms may have loaded that map from pms.rooms.
    auto s = std::make_shared<pmslink::Settings>(settings);
    s->rooms = rooms;
    return s;
}

class PmsModule : public Module {
  public:
    // Members are built in declaration order. settings_ comes first because desk_ and handler_ are
    // given *settings_, and client_ comes last, once the handler it is given exists.
    PmsModule(const ModuleContext& context, Settings settings)
        : settings_(with_rooms(*settings, context.config.rooms)),
          desk_(context.cards, context.journal, *settings_), serials_(context.journal),
          handler_(*settings_, desk_, serials_, frontdesk::local_clock) {
        pmslink::ClientOptions options;
        options.log = log_line;
        client_ = std::make_unique<pmslink::PmsClient>(*settings_, handler_, options);
    }

    // The service's port is unused here, because the link connects out to the PMS host.
    void start(int /*port*/) override {
        log_line("PMS link: connecting to " + settings_->host + ":" +
                 std::to_string(settings_->port) + " with " +
                 std::to_string(settings_->encoders.size()) + " key coder(s)");
        client_->start();
    }

    // Ends the link at once; a request waiting for a card ends when the
    // service stops the readers, and the client's destructor waits for it.
    void stop() override { client_->shutdown(); }

  private:
    Settings settings_;
    ServiceDesk desk_;
    JournalSerials serials_;
    pmslink::KeyHandler handler_;
    std::unique_ptr<pmslink::PmsClient> client_;
};

// The empty file argument makes messages name the TOML node's own source. A pmslink ConfigError is
// rethrown as the service's ConfigError, so startup reports it like any other config fault.
std::any parse_pms(const toml::node& node, const std::filesystem::path& folder) {
    try {
        return Settings(std::make_shared<pmslink::Settings>(pms::read_settings(node, "", folder)));
    } catch (const pmslink::ConfigError& e) {
        throw ConfigError(e.what());
    }
}

// pms.rooms names the service's rooms file when [rooms] does not: one map
// serves the link and the other front ends.
void check_pms(const std::any& settings, Config& config) {
    // The cast type must match what parse_pms stored: a shared_ptr to const settings.
    const auto& s = *std::any_cast<const Settings&>(settings);
    if (!s.rooms_file.empty()) {
        const std::filesystem::path file(s.rooms_file);
        if (config.rooms_file.empty()) {
            config.rooms_file = file;
            config.rooms = s.rooms;
        } else if (std::error_code ec; std::filesystem::weakly_canonical(file, ec) !=
                                       std::filesystem::weakly_canonical(config.rooms_file, ec)) {
            throw ConfigError(config.file.string() + ": pms.rooms (" + s.rooms_file +
                              ") and [rooms] file (" + config.rooms_file.string() +
                              ") name two rooms files; the service has one room map");
        }
    }
    try {
        // The lambda returns a reason to reject an encoder's reader, or nullopt to accept it.
        pms::check_readers(
            s, [&](const std::string& reader, frontdesk::Card card) -> std::optional<std::string> {
                // A desk's reader ("desk-1:rf") at a site: its desk must be
                // configured; its kind is known when the desk connects.
                if (const auto at = reader.find(site::kDeskSeparator); at != std::string::npos) {
                    // With no desk section, every desk reader is rejected.
                    const auto* site = config.extra_as<site::SiteSettings>("desk");
                    if (site != nullptr)
                        for (const auto& desk : site->desks)
                            if (desk.name == reader.substr(0, at)) return std::nullopt;
                    return "there is no [[desk]] named \"" + reader.substr(0, at) + "\"";
                }
                // For a local reader, contact equal to is_rf_card(card) means a mismatch, for
                // example a contact reader given an RF card or an RF reader given a contact card.
                const ReaderConfig* r = config.reader(reader);
                if (r == nullptr) return "there is no [[reader]] named \"" + reader + "\"";
                const bool contact = r->kind == frontdesk::ReaderKind::contact;
                if (contact == frontdesk::is_rf_card(card))
                    return "reader " + reader + " is " +
                           (contact ? "the contact reader" : "an RF reader") + " and takes no " +
                           frontdesk::card_name(card) + " card";
                return std::nullopt;
            });
    } catch (const pmslink::ConfigError& e) {
        throw ConfigError(e.what());
    }
}

} // namespace

Extension pms_extension() {
    Extension e;
    e.config_keys.push_back(ConfigKey{"pms", parse_pms, check_pms});
    // create returns null when the config has no [pms] section, and the Service constructor then
    // adds no module for it.
    e.create = [](const ModuleContext& context) -> std::unique_ptr<Module> {
        const Settings* settings = context.config.extra_as<Settings>("pms");
        if (settings == nullptr) return nullptr;
        return std::make_unique<PmsModule>(context, *settings);
    };
    return e;
}

} // namespace keycardd
