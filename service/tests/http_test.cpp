// keycardd over real HTTP on the loopback, against the reader simulators and
// the contact reader's card image.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "service_fixture.h"

using namespace keycardd_test;

// Writes a key to each card family, then reads it back through the service. Each reader's
// simulator holds a card with a fixed UID.
TEST_F(ServiceTest, EncodeAndReadOnEachCardFamily) {
    start();
    struct Case {
        const char* reader;
        const char* card;
        const char* uid;
        int room;
    };
    const Case cases[] = {{"desk-em", "em4150", "1A2B3C4D", 12},
                          {"desk-t5", "t5557", "55667788", 14},
                          {"desk-contact", "sle4442", "11223344", 15}};
    for (const auto& c : cases) {
        auto [status, body] = post_key(key_body(c.reader, c.card, c.room));
        ASSERT_EQ(status, 201) << c.card << ": " << body.dump();
        EXPECT_EQ(body["result"], 0);
        EXPECT_EQ(body["meaning"], "success");
        EXPECT_EQ(body["verified"], true);
        EXPECT_EQ(body["card_uid"], c.uid);
        const std::string record = body["record"];
        ASSERT_EQ(record.size(), 48u);
        // bytes 4 to 9: area 2, floor 5, room, card serial 3, floor count 0, year 26
        char fields[16];
        // Bytes 4 to 9 sit at hex characters 8 to 19. For room 12 the expected text is
        // "02050C030026": area 02, floor 05, room 0C, serial 03, floor count 00, year 26.
        std::snprintf(fields, sizeof fields, "02%02X%02X030026", 5, c.room);
        EXPECT_EQ(record.substr(8, 12), fields) << record;

        auto [rstatus, read] = get(std::string("/v1/readers/") + c.reader + "/key?card=" + c.card);
        ASSERT_EQ(rstatus, 200) << read.dump();
        EXPECT_EQ(read["record"], record);
        EXPECT_EQ(read["card_uid"], c.uid);
        EXPECT_EQ(read["key"]["room"], c.room);
        // The read decodes the validity, hotel and time fields back into the key.
        EXPECT_EQ(read["key"]["valid_from"], "2026-12-12T14:00");
        EXPECT_EQ(read["key"]["valid_to"], "2098-12-14T12:00");
        EXPECT_EQ(read["key"]["hotel"], "333033");
        EXPECT_EQ(read["key"]["time_to"], "23:59");
    }
    // Newest first: the last read, then the last write.
    auto [jstatus, journal] = get("/v1/journal?limit=2");
    ASSERT_EQ(jstatus, 200);
    ASSERT_EQ(journal["entries"].size(), 2u);
    const json& read = journal["entries"][0];
    const json& write = journal["entries"][1];
    EXPECT_EQ(read["operation"], "read-key");
    EXPECT_EQ(write["operation"], "write-key");
    EXPECT_EQ(write["reader"], "desk-contact");
    EXPECT_EQ(write["card"], "sle4442");
    EXPECT_EQ(write["card_uid"], "11223344");
    EXPECT_EQ(write["room"], 15);
    EXPECT_EQ(write["valid_to"], "2098-12-14T12:00");
    EXPECT_EQ(write["result"], 0);
    EXPECT_EQ(write["verified"], true);
    EXPECT_EQ(write["outcome"], "complete");
    EXPECT_EQ(write["client"], "127.0.0.1");
    // Journal ids grow with each row, so the read's id is above the write's.
    EXPECT_GT(read["id"].get<int>(), write["id"].get<int>());
}

TEST_F(ServiceTest, DefaultsVerifyOffAndWorkstation) {
    start();
    httplib::Headers headers = {{"X-Workstation", "front-desk-2"}};
    auto c = client();
    // Only valid_to is given, so every other key field takes its default.
    const json body = {{"reader", "desk-em"},
                       {"card", "em4150"},
                       {"verify", false},
                       {"key", {{"valid_to", "2099-12-31T23:59"}}}};
    // The X-Workstation header is stored in the journal row.
    auto res = c->Post("/v1/keys", headers, body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
    EXPECT_EQ(json::parse(res->body)["verified"], false);
    // The form's initial values: card type, hotel, area, floor, room, serial 1, count 0.
    EXPECT_EQ(json::parse(res->body)["record"].get<std::string>().substr(0, 18),
              "013330330101010100");
    auto [status, journal] = get("/v1/journal?limit=1");
    EXPECT_EQ(journal["entries"][0]["workstation"], "front-desk-2");
    // With verify false the journal stores null, not false, which keeps "not asked" apart from
    // "failed".
    EXPECT_EQ(journal["entries"][0]["verified"], nullptr); // not asked for
}

TEST_F(ServiceTest, BadRequestsGetTheirErrorWithoutTouchingACard) {
    start();
    const std::string good = key_body("desk-em", "em4150", 12).dump();
    struct Case {
        const char* what;
        std::string method, path, body;
        // token "" sends no Authorization header, "good" sends the fixture's token, and anything
        // else is sent as it stands.
        std::string token; // "" none, "good", or a wrong one
        int status;
    };
    const Case cases[] = {
        {"no token", "POST", "/v1/keys", good, "", 401},
        {"wrong token", "POST", "/v1/keys", good, "wrong", 401},
        {"no token, read", "GET", "/v1/readers/desk-em/key?card=em4150", "", "", 401},
        {"no token, journal", "GET", "/v1/journal", "", "", 401},
        {"no token, readers", "GET", "/v1/readers", "", "", 401},
        {"unknown route", "GET", "/v1/keys/7", "", "good", 404},
        {"unknown method", "DELETE", "/v1/keys", "", "good", 405},
        {"unknown reader", "POST", "/v1/keys", key_body("desk-9", "em4150", 1).dump(), "good", 404},
        {"unknown reader, read", "GET", "/v1/readers/desk-9/key?card=em4150", "", "good", 404},
        {"no token, cancel", "POST", "/v1/readers/desk-em/cancel", "", "", 401},
        {"unknown reader, cancel", "POST", "/v1/readers/desk-9/cancel", "", "good", 404},
        {"a path as reader", "GET", "/v1/readers/..%2Fdev%2FttyS0/key?card=em4150", "", "good",
         404},
        {"malformed JSON", "POST", "/v1/keys", "{\"reader\": ", "good", 400},
        {"not an object", "POST", "/v1/keys", "[]", "good", 400},
        {"unknown member", "POST", "/v1/keys",
         R"({"reader":"desk-em","card":"em4150","port":"COM3","key":{"valid_to":"2098-12-14T12:00"}})",
         "good", 400},
        {"wrong type", "POST", "/v1/keys",
         R"({"reader":"desk-em","card":"em4150","key":{"room":"12","valid_to":"2098-12-14T12:00"}})",
         "good", 400},
        {"huge body", "POST", "/v1/keys", std::string(64 * 1024 + 1, ' '), "good", 413},
        {"read without card", "GET", "/v1/readers/desk-em/key", "", "good", 400},
        {"read, unknown parameter", "GET", "/v1/readers/desk-em/key?card=em4150&port=COM3", "",
         "good", 400},
        {"card on the wrong reader", "POST", "/v1/keys", key_body("desk-em", "sle4442", 1).dump(),
         "good", 422},
        {"read, card on the wrong reader", "GET", "/v1/readers/desk-contact/key?card=t5557", "",
         "good", 422},
    };
    for (const auto& c : cases) {
        httplib::Client http("127.0.0.1", daemon_->port());
        if (c.token == "good")
            http.set_bearer_token_auth(token_.c_str());
        else if (!c.token.empty())
            http.set_bearer_token_auth(c.token.c_str());
        // Any method other than POST or GET is sent as DELETE, which here is only the 405 case.
        httplib::Result res = c.method == "POST"
                                  ? http.Post(c.path.c_str(), c.body, "application/json")
                              : c.method == "GET" ? http.Get(c.path.c_str())
                                                  : http.Delete(c.path.c_str());
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        const json body = json::parse(res->body, nullptr, false);
        // Every error, from any route or status, has an error string and a result member.
        EXPECT_TRUE(body.is_object() && body["error"].is_string() && body.contains("result"))
            << c.what << ": " << res->body;
        if (c.status == 401) {
            // Each 401 names the Bearer scheme first in WWW-Authenticate.
            EXPECT_EQ(res->get_header_value("WWW-Authenticate").find("Bearer"), 0u);
        }
    }
    // None of these requests reached the two RF simulators.
    EXPECT_TRUE(em_->requests().empty());
    EXPECT_TRUE(t5_->requests().empty());
    // The log names method, path and status, never the token or a body.
    const std::string log = daemon_->log_text();
    EXPECT_NE(log.find("POST /v1/keys 413"), std::string::npos) << log;
    // The token and request bodies never reach the log; valid_to appears only in bodies.
    EXPECT_EQ(log.find(token_), std::string::npos);
    EXPECT_EQ(log.find("valid_to"), std::string::npos); // in the bodies only
    // Health needs no token.
    httplib::Client open("127.0.0.1", daemon_->port());
    auto health = open.Get("/v1/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(json::parse(health->body)["status"], "ok");
}

// Clients that send half a request and stall hold a connection each, not a
// reader: the others are served meanwhile.
TEST_F(ServiceTest, SlowClientsDoNotHoldUpOthers) {
    start();
    std::vector<int> stalled;
    for (int i = 0; i < 20; ++i) {
        // Twenty raw connections each send half a header and stop. They stay open until the end,
        // so the service keeps holding them while the encodes run.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(daemon_->port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string half = "POST /v1/keys HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le";
        ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        stalled.push_back(fd);
    }
    const auto t0 = Clock::now();
    EXPECT_EQ(post_key(key_body("desk-em", "em4150", 12)).first, 201);
    EXPECT_EQ(post_key(key_body("desk-t5", "t5557", 14)).first, 201);
    // Both encodes finish in under 2 s while the stalled connections stay open.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    for (int fd : stalled)
        close(fd);
}

// A reader that stops answering is 503 and shows as unreachable; it is
// reopened on the next request and serves again. A reader whose port
// cannot be opened is 503 as well, without disturbing the others.
TEST_F(ServiceTest, AnUnreachableReaderIs503AndIsReopened) {
    start();
    rfsim::Faults silent;
    // A silent simulator never answers, so the write ends with library result 34.
    silent.silent = true;
    em_->set_faults(silent);
    auto [status, body] = post_key(key_body("desk-em", "em4150", 12));
    EXPECT_EQ(status, 503) << body.dump();
    EXPECT_EQ(body["result"], 34); // no valid reply
    auto [rstatus, readers] = get("/v1/readers");
    EXPECT_EQ(readers["readers"][0]["state"], "unreachable") << readers.dump();
    // Only the silent reader is marked unreachable; the second reader stays idle.
    EXPECT_EQ(readers["readers"][1]["state"], "idle");
    // Clearing the faults is enough: the next request reopens the port and succeeds.
    em_->set_faults({});
    auto [again, again_body] = post_key(key_body("desk-em", "em4150", 12));
    EXPECT_EQ(again, 201) << again_body.dump();
    EXPECT_EQ(get("/v1/readers").second["readers"][0]["state"], "idle");

    // A port that is not there.
    daemon_.reset();
    // The daemon is stopped first, then COM2 is pointed at a path that does not exist. The restart
    // reads it, so desk-t5, the reader on COM2, cannot open its port.
    setenv("ZARVEL_COM2", (dir_ / "no-such-port").c_str(), 1);
    start();
    auto [missing, missing_body] = post_key(key_body("desk-t5", "t5557", 14));
    EXPECT_EQ(missing, 503) << missing_body.dump();
    EXPECT_NE(missing_body["error"].get<std::string>().find("cannot be opened"), std::string::npos);
    // desk-em still writes while desk-t5's port is missing.
    EXPECT_EQ(post_key(key_body("desk-em", "em4150", 12)).first, 201);
}

// The unit tests hold the table of every field; here two rows show that the
// layer's field errors and the service's own text faults reach HTTP as 422.
TEST_F(ServiceTest, FieldsOutOfRangeAre422NamingTheField) {
    start();
    struct Case {
        json key;
        const char* field;
    };
    const Case cases[] = {
        {{{"room", 300}}, "key.room"},
        {{{"valid_from", "2026-02-29T10:00"}}, "key.valid_from"},
    };
    for (const auto& c : cases) {
        // Each case overlays its one member on a valid key. Room 300 is out of range, and
        // 2026-02-29 is not a date because 2026 is not a leap year.
        json key = {{"valid_from", "2026-12-12T14:00"}, {"valid_to", "2098-12-14T12:00"}};
        for (const auto& [k, v] : c.key.items())
            key[k] = v;
        auto [status, body] = post_key({{"reader", "desk-em"}, {"card", "em4150"}, {"key", key}});
        EXPECT_EQ(status, 422) << key.dump() << ": " << body.dump();
        // A null result means no library call was made.
        EXPECT_EQ(body["result"], nullptr);
        ASSERT_TRUE(body["fields"].is_array()) << body.dump();
        EXPECT_EQ(body["fields"][0]["field"], c.field) << body.dump();
        EXPECT_NE(body["error"].get<std::string>().find(c.field), std::string::npos);
    }
    // em4100 is no card family the service accepts, so the member named is "card".
    auto [status, body] = post_key(
        {{"reader", "desk-em"}, {"card", "em4100"}, {"key", {{"valid_to", "2098-12-14T12:00"}}}});
    EXPECT_EQ(status, 422);
    EXPECT_EQ(body["fields"][0]["field"], "card");
    EXPECT_TRUE(em_->requests().empty());
}

TEST_F(ServiceTest, NoCardIs504AndAWrongChecksumIs422) {
    // A 300 ms card wait keeps the no-card case short.
    start("card_wait_ms = 300\n");
    const rfsim::Tag tag = *em_->field().tag();
    em_->field().remove();
    auto [status, body] = post_key(key_body("desk-em", "em4150", 12));
    EXPECT_EQ(status, 504) << body.dump();
    EXPECT_NE(body["error"].get<std::string>().find("no card"), std::string::npos);
    auto [rstatus, rbody] = get("/v1/readers/desk-em/key?card=em4150");
    EXPECT_EQ(rstatus, 504);

    em_->field().insert(tag);
    ASSERT_EQ(post_key(key_body("desk-em", "em4150", 12)).first, 201);
    // Flipping one bit of word 4 breaks the record's checksum. The read is refused with result
    // 255, but the raw 48-character record is still returned.
    em_->field().modify<rfsim::Em4150>([](rfsim::Em4150& t) { t.word(4)[0] ^= 0x10; });
    auto [bad, bad_body] = get("/v1/readers/desk-em/key?card=em4150");
    EXPECT_EQ(bad, 422) << bad_body.dump();
    EXPECT_EQ(bad_body["result"], 255);
    EXPECT_EQ(bad_body["record"].get<std::string>().size(), 48u);

    // A card whose password is not this installation's: the write fails (409).
    em_->field().insert(rfsim::Em4150(kEmSerial, {1, 2, 3, 4}));
    auto [refused, refused_body] = post_key(key_body("desk-em", "em4150", 12));
    EXPECT_EQ(refused, 409) << refused_body.dump();
    EXPECT_TRUE(refused_body["result"].is_number());
    EXPECT_NE(refused_body["result"], 0);
}

// A clerk who cancels must not see the card written when it is placed later.
TEST_F(ServiceTest, CancelStopsTheWaitForACardAndLeavesTheCardUntouched) {
    start("card_wait_ms = 8000\n");
    auto cancel = [this](const std::string& reader) {
        auto res =
            client()->Post(("/v1/readers/" + reader + "/cancel").c_str(), "", "application/json");
        // A request that gets no answer at all returns status 0, which makes the next checks fail.
        if (!res) return std::pair<int, json>{0, json()};
        return std::pair<int, json>{res->status, json::parse(res->body, nullptr, false)};
    };
    // Nothing waiting: nothing cancelled.
    auto [idle, idle_body] = cancel("desk-em");
    EXPECT_EQ(idle, 200);
    EXPECT_EQ(idle_body["cancelled"], false);

    const rfsim::Tag before = *em_->field().tag();
    em_->field().remove();
    auto answer = std::async(std::launch::async,
                             [this] { return post_key(key_body("desk-em", "em4150", 21)); });
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Polls the reader list until desk-em is busy, meaning its write is now waiting for a card, or
    // until 5 s pass.
    while (get("/v1/readers").second["readers"][0]["state"] != "busy" && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto cancelled_at = Clock::now();
    auto [status, body] = cancel("desk-em");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["cancelled"], true);
    auto [estatus, ebody] = answer.get();
    // The waiting write is answered within 3 s of the cancel, not after the 8 s card wait.
    EXPECT_LT(Clock::now() - cancelled_at, std::chrono::seconds(3)); // not the 8 s card wait
    EXPECT_EQ(estatus, 503) << ebody.dump();
    EXPECT_NE(ebody["error"].get<std::string>().find("cancelled"), std::string::npos)
        << ebody.dump();
    EXPECT_NE(ebody["error"].get<std::string>().find("not touched"), std::string::npos);
    EXPECT_EQ(get("/v1/readers").second["readers"][0]["state"], "idle");
    EXPECT_EQ(cancel("desk-em").second["cancelled"], false); // nothing waits any more

    // The card placed after the cancel stays as it was.
    em_->field().insert(before);
    // Gives a write that was not stopped 500 ms to reach the card placed after the cancel. The
    // card must be unchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(em_->field().tag());
    EXPECT_EQ(rfsim::tag_to_json(*em_->field().tag()), rfsim::tag_to_json(before));
    auto [jstatus, journal] = get("/v1/journal?limit=1");
    ASSERT_EQ(jstatus, 200);
    // A cancelled wait closes its row as complete, with the cancel as its meaning and no result.
    EXPECT_EQ(journal["entries"][0]["outcome"], "complete");
    EXPECT_EQ(journal["entries"][0]["meaning"], "cancelled while waiting for a card");
    // The card was never tried: no library result, and never a 0 that reads as success.
    EXPECT_TRUE(journal["entries"][0]["result"].is_null()) << journal.dump();
    EXPECT_TRUE(ebody["result"].is_null()) << ebody.dump();

    // The reader serves the next request as usual.
    EXPECT_EQ(post_key(key_body("desk-em", "em4150", 22)).first, 201);
}

TEST_F(ServiceTest, FiftyQueuedRequestsAllAnsweredWhileOtherReadersServe) {
    start("card_wait_ms = 1000\n");
    constexpr int kRequests = 50;
    std::vector<std::future<std::pair<int, json>>> answers;
    // Fifty writes to one reader at once, rooms 0 to 49. They queue and are served one by one.
    for (int i = 0; i < kRequests; ++i)
        answers.push_back(std::async(
            std::launch::async, [this, i] { return post_key(key_body("desk-em", "em4150", i)); }));
    // Another reader answers meanwhile.
    auto [t5, t5_body] = post_key(key_body("desk-t5", "t5557", 99));
    EXPECT_EQ(t5, 201) << t5_body.dump();
    std::set<int> ids;
    for (auto& a : answers) {
        auto [status, body] = a.get();
        EXPECT_EQ(status, 201) << body.dump();
        // Distinct journal ids show that no answer was given twice or lost.
        if (status == 201) ids.insert(body["journal_id"].get<int>());
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests)) << daemon_->log_text();
    auto [status, journal] = get("/v1/journal?limit=1000");
    int complete = 0;
    for (const auto& e : journal["entries"])
        if (e["reader"] == "desk-em" && e["outcome"] == "complete" && e["result"] == 0) ++complete;
    EXPECT_EQ(complete, kRequests);
}

TEST_F(ServiceTest, AFullQueueAnswers503) {
    // With no card, each request that runs holds the reader for 600 ms. A queue of 2 cannot take
    // all six requests at once.
    start("card_wait_ms = 600\nqueue_limit = 2\n");
    em_->field().remove(); // every request waits the full card_wait
    std::vector<std::future<std::pair<int, json>>> answers;
    for (int i = 0; i < 6; ++i)
        answers.push_back(std::async(
            std::launch::async, [this, i] { return post_key(key_body("desk-em", "em4150", i)); }));
    int busy = 0, no_card = 0;
    for (auto& a : answers) {
        const int status = a.get().first;
        busy += status == 503;
        no_card += status == 504;
    }
    // Every request gets one of two answers: 503 when the queue was full, or 504 after the card
    // wait. Both must occur.
    EXPECT_EQ(busy + no_card, 6);
    EXPECT_GE(busy, 1);
    EXPECT_GE(no_card, 1);
}

TEST_F(ServiceTest, ARequestWaitsForItsReaderOnlyUpToQueueWait) {
    // The first request holds the reader for the 2 s card wait. The second may wait in the queue
    // for only 300 ms.
    start("card_wait_ms = 2000\nqueue_wait_ms = 300\n");
    em_->field().remove(); // the first request waits the full card_wait
    auto first = std::async(std::launch::async,
                            [this] { return post_key(key_body("desk-em", "em4150", 1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = Clock::now();
    auto [status, body] = post_key(key_body("desk-em", "em4150", 2));
    EXPECT_EQ(status, 503) << body.dump();
    // The second gives up after its queue wait, well before the first's card wait ends.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500)); // not the first one's 2 s
    EXPECT_EQ(first.get().first, 504);
    // The withdrawn request never ran: one journal row, the first's.
    auto [jstatus, journal] = get("/v1/journal");
    // Only the first wrote a journal row; the second, refused at the queue, left none.
    ASSERT_EQ(journal["entries"].size(), 1u) << journal.dump();
    EXPECT_EQ(journal["entries"][0]["room"], 1);
}

TEST_F(ServiceTest, SigtermAnswersQueuedRequestsAndStops) {
    start("card_wait_ms = 8000\n");
    em_->field().remove();
    std::vector<std::future<std::pair<int, json>>> answers;
    for (int i = 0; i < 3; ++i)
        answers.push_back(std::async(
            std::launch::async, [this, i] { return post_key(key_body("desk-em", "em4150", i)); }));
    // Wait until all three are inside: one waiting for a card, two queued.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto [status, readers] = get("/v1/readers");
        // Waits until two requests are queued behind the one waiting for a card, or until 5 s
        // pass.
        if (readers["readers"][0]["queued"] == 2 || Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto stopped_at = Clock::now();
    // SIGTERM ends the card wait and empties the queue, and the daemon exits 0 within 4 s.
    EXPECT_EQ(daemon_->stop(SIGTERM), 0);
    EXPECT_LT(Clock::now() - stopped_at, std::chrono::seconds(4)); // not the 8 s card wait
    for (auto& a : answers) {
        auto [status, body] = a.get();
        // Each of the three is answered 503, the one waiting and the two queued alike.
        EXPECT_EQ(status, 503) << body.dump();
    }
    EXPECT_NE(daemon_->log_text().find("keycardd: stopped"), std::string::npos);
}

TEST_F(ServiceTest, ConfigErrorsStopTheStart) {
    std::ofstream(dir_ / "bad.toml") << "listen = \"127.0.0.1:0\"\n[[reader]]\nname = "
                                        "\"a\"\nkind = \"rf\"\nport = \"COM1\"\ncolour = 3\n";
    Daemon bad(dir_ / "bad.toml", dir_ / "bad.log");
    // Port 0 means the daemon never listened. It exits 2, the same as --check-config.
    EXPECT_EQ(bad.port(), 0);
    EXPECT_EQ(bad.stop(SIGKILL), 2);
    EXPECT_NE(bad.log_text().find("bad.toml:6: unknown key 'colour'"), std::string::npos)
        << bad.log_text();
    EXPECT_EQ(
        run_program({KEYCARDD_PATH, "--config", (dir_ / "bad.toml").string(), "--check-config"}),
        2);
}

// A reader whose device does not exist now is worth a warning, not a refusal:
// it may be plugged in before the service starts.
TEST_F(ServiceTest, CheckConfigWarnsAboutAMissingPort) {
    // Two readers, on COM1 and COM3. The expected warning says ZARVEL_COM3 names /nonexistent.
    std::ofstream(dir_ / "k.toml") << "listen = \"127.0.0.1:0\"\n[[reader]]\nname = "
                                      "\"desk-em\"\nkind = \"rf\"\nport = \"COM1\"\n"
                                      "[[reader]]\nname = \"desk-x\"\nkind = \"rf\"\nport = "
                                      "\"COM3\"\n";
    const std::string command = std::string(KEYCARDD_PATH) + " --config " +
                                (dir_ / "k.toml").string() + " --check-config 2>&1";
    // stderr is merged into the pipe, so the warning is captured with the rest of the output.
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr)
        text += buffer;
    const int status = pclose(out);
    // A missing device is only a warning, so the check still exits 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("warning: reader desk-x: ZARVEL_COM3 names /nonexistent, which does not "
                        "exist now"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("reader desk-em"), std::string::npos) << text; // its pseudo-terminal exists
    EXPECT_NE(text.find("is good"), std::string::npos) << text;
}

// Two readers work in parallel: two encodes on two readers take about the
// time of one. The lines are paced at 9600 baud, so an encode takes its
// real wire time; the best of three rounds is compared.
TEST_F(ServiceTest, TwoReadersEncodeInParallel) {
    // An EM4150 on COM2 too, so both encodes are the same work.
    t5_->field().insert(rfsim::Em4150(kT5Serial));
    {
        // The card on COM2 is prepared directly through the frontdesk library before the service
        // starts and takes the port. The reader object is closed at the end of the block.
        frontdesk::RfReader com2("COM2");
        ASSERT_TRUE(frontdesk::issue_card(com2, frontdesk::Card::em4150).result.ok());
    }
    // Pacing both simulators at 9600 baud makes each encode take its real wire time.
    em_->set_pacing(9600);
    t5_->set_pacing(9600);
    start("card_wait_ms = 5000\n");
    auto timed = [](auto&& work) {
        const auto t0 = Clock::now();
        work();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    double best = 1e9, one_ms = 0, two_ms = 0;
    for (int round = 0; round < 3; ++round) {
        const double a =
            timed([&] { EXPECT_EQ(post_key(key_body("desk-em", "em4150", 1)).first, 201); });
        const double b =
            timed([&] { EXPECT_EQ(post_key(key_body("desk-t5", "em4150", 2)).first, 201); });
        const double both = timed([&] {
            auto first = std::async(std::launch::async,
                                    [&] { return post_key(key_body("desk-em", "em4150", 3)); });
            auto second = std::async(std::launch::async,
                                     [&] { return post_key(key_body("desk-t5", "em4150", 4)); });
            EXPECT_EQ(first.get().first, 201);
            EXPECT_EQ(second.get().first, 201);
        });
        // The ratio is about 1 when the two encodes run in parallel and about 2 when they run one
        // after the other. For example, 400 and 420 ms alone with 450 ms together gives 450/420 ≈
        // 1.07.
        const double ratio = both / std::max(a, b);
        // The best of the three rounds is kept, so one slow round does not fail the test.
        if (ratio < best) {
            best = ratio;
            one_ms = std::max(a, b);
            two_ms = both;
        }
    }
    std::printf("[ parallel ] one encode %.0f ms, two on two readers %.0f ms: %.2f times\n", one_ms,
                two_ms, best);
    EXPECT_LE(best, 1.3);
}

namespace {

// Builds a write request from the given place members plus a fixed valid_to.
json room_key_body(const std::string& reader, const std::string& card, const json& place) {
    json key = place;
    key["valid_to"] = "2098-12-14T12:00";
    return {{"reader", reader}, {"card", card}, {"key", key}};
}

} // namespace

// Without a rooms file the hotel's rule places a room number: 1205 is floor
// 12, room 5, area 1. It goes in, comes back from the card and names the
// journal's rows, which can be asked for by it.
TEST_F(ServiceTest, RoomNumbersByTheRule) {
    start();
    auto [status, write] = post_key(room_key_body("desk-em", "em4150", {{"room_number", "1205"}}));
    ASSERT_EQ(status, 201) << write.dump();
    EXPECT_EQ(write["room_number"], "1205");
    auto [read_status, read] = get("/v1/readers/desk-em/key?card=em4150");
    ASSERT_EQ(read_status, 200) << read.dump();
    EXPECT_EQ(read["room_number"], "1205");
    EXPECT_EQ((std::tuple{read["key"]["area"], read["key"]["floor"], read["key"]["room"]}),
              (std::tuple{json(1), json(12), json(5)}));
    // Bytes given by hand get the number the rule has for them.
    ASSERT_EQ(
        post_key(room_key_body("desk-t5", "t5557", {{"area", 1}, {"floor", 2}, {"room", 6}})).first,
        201);
    auto [place_status, place] = get("/v1/rooms/1205");
    EXPECT_EQ(place_status, 200);
    // The lookup turns the number into the place without touching a card.
    EXPECT_EQ(place, (json{{"room_number", "1205"}, {"area", 1}, {"floor", 12}, {"room", 5}}));

    auto [journal_status, journal] = get("/v1/journal?room_number=1205");
    ASSERT_EQ(journal_status, 200);
    std::vector<std::string> ops;
    for (const json& e : journal["entries"]) {
        ops.push_back(e["operation"].get<std::string>());
        EXPECT_EQ(e["room_number"], "1205") << e.dump();
        EXPECT_EQ(e["room"], 5) << e.dump();
    }
    // Newest first: the read, then the write. desk-t5's write of 206 is not included.
    EXPECT_EQ(ops, (std::vector<std::string>{"read-key", "write-key"}));
    EXPECT_EQ(get("/v1/journal?room_number=206").second["entries"].size(), 1u);
}

// With a rooms file only its rooms are known; a key whose place no room of
// the file has is written and read without a number.
TEST_F(ServiceTest, RoomNumbersByTheRoomsFile) {
    // The first line is a comment. 1205 maps to area 3, floor 7, room 9, and A1 maps to area 2,
    // floor 0, room 1.
    std::ofstream(dir_ / "rooms.csv") << "# number,area,floor,room\n1205,3,7,9\nA1,2,0,1\n";
    start("card_wait_ms = 1000\n[rooms]\nfile = \"rooms.csv\"\n");
    ASSERT_EQ(post_key(room_key_body("desk-em", "em4150", {{"room_number", "A1"}})).first, 201);
    auto read = get("/v1/readers/desk-em/key?card=em4150").second;
    EXPECT_EQ(read["room_number"], "A1");
    EXPECT_EQ((std::tuple{read["key"]["area"], read["key"]["floor"], read["key"]["room"]}),
              (std::tuple{json(2), json(0), json(1)}));

    ASSERT_EQ(post_key(room_key_body("desk-em", "em4150", {{"area", 1}, {"floor", 2}, {"room", 6}}))
                  .first,
              201);
    read = get("/v1/readers/desk-em/key?card=em4150").second;
    // Area 1, floor 2, room 6 matches no row of the file. The write still succeeds, and the read
    // returns room_number as null, not absent.
    EXPECT_TRUE(read.contains("room_number") && read["room_number"].is_null()) << read.dump();
    // With a file, 1205 resolves to the file's floor 7, not the rule's floor 12.
    EXPECT_EQ(get("/v1/rooms/1205").second["floor"], 7);
}

// Room numbers the map cannot place, and a number beside the bytes it
// stands for, are refused naming the members, before any card is touched.
TEST_F(ServiceTest, RoomNumberConflictsAndUnknownNumbersAre422) {
    std::ofstream(dir_ / "rooms.csv") << "1205,3,7,9\n";
    start("card_wait_ms = 1000\n[rooms]\nfile = \"rooms.csv\"\n");
    struct Case {
        json place;
        std::vector<std::string> members;
    };
    // Each field error is named, in this order: the number, then each byte given beside it that it
    // also sets.
    const Case cases[] = {
        {{{"room_number", "206"}}, {"key.room_number"}}, // the rule's, but not in the file
        {{{"room_number", ""}}, {"key.room_number"}},
        {{{"room_number", "1205"}, {"room", 9}}, {"key.room_number", "key.room"}},
        {{{"room_number", "1205"}, {"area", 3}, {"floor", 7}},
         {"key.room_number", "key.area", "key.floor"}},
    };
    for (const Case& c : cases) {
        auto [status, body] = post_key(room_key_body("desk-em", "em4150", c.place));
        EXPECT_EQ(status, 422) << body.dump();
        std::vector<std::string> members;
        for (const json& f : body["fields"])
            members.push_back(f["field"].get<std::string>());
        EXPECT_EQ(members, c.members) << body.dump();
    }
    auto [status, body] = get("/v1/rooms/206");
    EXPECT_EQ(status, 422);
    // The rooms route names the bare member room_number, without the key. prefix.
    EXPECT_EQ(body["fields"][0]["field"], "room_number");
    EXPECT_TRUE(em_->requests().empty());
    // Refusals before any card is touched leave no journal row.
    EXPECT_TRUE(get("/v1/journal").second["entries"].empty());
}

// A key whose validity ended before the current minute opens no door: it is
// refused naming valid_to. One that starts later is written.
TEST_F(ServiceTest, ExpiredKeysAreRefusedAndFutureDatedOnesWritten) {
    start();
    json expired = key_body("desk-em", "em4150", 12);
    expired["key"]["valid_from"] = "2026-12-01T14:00";
    expired["key"]["valid_to"] = "2026-12-03T12:00";
    auto [status, body] = post_key(expired);
    EXPECT_EQ(status, 422) << body.dump();
    EXPECT_EQ(body["fields"][0]["field"], "key.valid_to");
    EXPECT_NE(body["error"].get<std::string>().find("has passed"), std::string::npos);
    // The expired key is refused before any request reaches the reader.
    EXPECT_TRUE(em_->requests().empty());

    json future = key_body("desk-em", "em4150", 12);
    future["key"]["valid_from"] = "2098-12-10T14:00";
    future["key"]["valid_to"] = "2098-12-12T12:00";
    EXPECT_EQ(post_key(future).first, 201);
    // Only the future-dated write has a row; the refused one left none.
    EXPECT_EQ(get("/v1/journal").second["entries"].size(), 1u);
}
