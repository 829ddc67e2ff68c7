// Records of EM4150 data cards through the reader simulator, with the
// number of reader commands each read costs.
#include "rf_fixture.h"

namespace {

struct RecordCase {
    const char* name;
    int sequence;     // the card's sequence byte
    int first, count; // the request
    int32_t result;
    int first_after, count_after;
    int first_word;  // word of the first record delivered
    size_t commands; // reader commands issued
    uint8_t marker = 0x0A;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordsEm4150 : public RfKeyTest, public ::testing::WithParamInterface<RecordCase> {};

} // namespace

TEST_P(RecordsEm4150, Reads) {
    const RecordCase& c = GetParam();
    // Word w holds w, w, w, w; word 3 is the data-card header.
    rfsim::Em4150 tag(kSerial);
    for (int w = 3; w <= 31; ++w)
        tag.word(w) = {static_cast<uint8_t>(w), static_cast<uint8_t>(w), static_cast<uint8_t>(w),
                       static_cast<uint8_t>(w)};
    tag.word(3) = {c.marker, static_cast<uint8_t>(c.sequence), 0, 0};
    field().insert(tag);
    clear();

    std::vector<uint8_t> records(8 * 30, 0xEE);
    std::array<uint8_t, 17> header{};
    header.fill(0xEE);
    int32_t count = c.count, first = c.first;
    EXPECT_EQ(rdrec_4150(handle_, records.data(), &count, &first, header.data()), c.result);
    EXPECT_EQ(count, c.count_after);
    EXPECT_EQ(first, c.first_after);
    EXPECT_EQ(requests().size(), c.commands);
    if (c.result == BRISAL_NOT_DATA_CARD) {
        EXPECT_EQ(header[0], 0xEE);
        return;
    }
    EXPECT_EQ(header[0], 0x0A);
    EXPECT_EQ(header[1], c.sequence);
    // The extension only on the first card of a set (words 4 to 7, 15 bytes).
    EXPECT_EQ(header[2], c.sequence == 0 ? 4 : 0xEE);
    EXPECT_EQ(header[16], c.sequence == 0 ? 7 : 0xEE);
    for (int i = 0; i < c.count_after; ++i) {
        const int word = c.first_word + 2 * i;
        EXPECT_EQ(records[static_cast<size_t>(8 * i)], word) << "record " << i;
        EXPECT_EQ(records[static_cast<size_t>(8 * i + 4)], word + 1) << "record " << i;
    }
    EXPECT_EQ(records[static_cast<size_t>(8 * c.count_after)], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordsEm4150,
    ::testing::Values(RecordCase{"first_card_all_12", 0, 0, 12, 0, 0, 12, 8, 13},
                      RecordCase{"first_card_asks_20_gets_12", 0, 0, 20, 0, 0, 12, 8, 13},
                      RecordCase{"first_card_from_5", 0, 5, 3, 0, 5, 3, 18, 4},
                      // words 4 to 7 come with the header read
                      RecordCase{"second_card_clamped_to_12", 1, 0, 14, 0, 12, 14, 4, 13},
                      RecordCase{"second_card_two_free_records", 1, 12, 2, 0, 12, 2, 4, 1},
                      RecordCase{"second_card_word_6_then_8", 1, 13, 2, 0, 13, 2, 6, 2},
                      RecordCase{"second_card_beyond_stretch", 1, 26, 5, 0, 26, 0, 0, 1},
                      RecordCase{"third_card_from_30", 2, 30, 3, 0, 30, 3, 12, 4},
                      RecordCase{"count_zero_clamps_only", 1, 0, 0, 0, 12, 0, 0, 1},
                      RecordCase{"negative_count", 0, 0, -3, 0, 0, 0, 0, 1},
                      RecordCase{"not_a_data_card", 0, 0, 12, BRISAL_NOT_DATA_CARD, 0, 0, 0, 1,
                                 0x0B}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {
// A reader whose word reads fail after the first `good` of them.
class FlakyReader : public rfsim::Reader {
  public:
    explicit FlakyReader(int good) : good_(good) {}
    rfsim::Reply handle(const rfsim::Request& request) override {
        if (request.code == 0x0022 && good_-- <= 0) return {ZARVEL_STATUS_NO_TAG, {}};
        return Reader::handle(request);
    }

  private:
    int good_;
};
} // namespace

TEST_F(RfKeyTest, RecordReadFailureKeepsWhatCameBefore) {
    closecomm(handle_);
    server_ = std::make_unique<rfsim::PtyServer>(std::make_shared<FlakyReader>(3));
    setenv("ZARVEL_COM1", server_->slave_path().c_str(), 1);
    handle_ = auto_init(0, 9600);
    ASSERT_GT(handle_, 0);
    rfsim::Em4150 tag(kSerial);
    tag.word(3) = {0x0A, 0x00, 0, 0};
    field().insert(tag);
    std::vector<uint8_t> records(8 * 12, 0xEE);
    std::array<uint8_t, 17> header{};
    int32_t count = 12, first = 0;
    // The header read and two record reads succeed; the third fails.
    EXPECT_EQ(rdrec_4150(handle_, records.data(), &count, &first, header.data()),
              ZARVEL_STATUS_NO_TAG);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(records[16], 0xEE); // nothing of the failed read
}

TEST_F(RfKeyTest, HeaderReadFailure) {
    field().remove();
    std::vector<uint8_t> records(8, 0xEE);
    std::array<uint8_t, 17> header{};
    header.fill(0xEE);
    int32_t count = 5, first = 3;
    EXPECT_EQ(rdrec_4150(handle_, records.data(), &count, &first, header.data()),
              ZARVEL_STATUS_NO_TAG);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(header[0], 0xEE);
}

TEST_F(RfKeyTest, DataCardHeaderWrite) {
    insert_em4150();
    uint8_t header[2] = {0x00, 0x07};
    EXPECT_EQ(wrdata_4150(handle_, header), 0);
    EXPECT_EQ(header[0], 0x0A);
    const auto tag = field().get<rfsim::Em4150>();
    EXPECT_EQ(tag->word(3), (rfsim::Bytes4{0x0A, 0x07, 0x00, 0x00}));
}
