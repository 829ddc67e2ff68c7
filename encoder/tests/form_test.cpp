// The encoder form driven by clicks on the offscreen platform, against the contact-card
// library's recording fake and the fake key-card library, both loaded by name from
// LD_LIBRARY_PATH. Tests named *NoBrisal* run with no libbrisal.so on the path.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "form.h"
#include "memcard_control.h"

namespace {

using tovix::EncoderForm;

// Reads a file as lines. A file that was never written gives an empty vector, which the tests take
// to mean that no call was logged.
std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The integers of a log line after the function's name, whatever the punctuation.
std::vector<long> numbers_after_name(const std::string& line, const std::string& name) {
    std::vector<long> numbers;
    // Skips only as many characters as the name has, so the caller must already have checked that
    // the line starts with the name, as mwic_calls does.
    const QString rest = QString::fromStdString(line.substr(name.size()));
    // Every run of digits with an optional leading minus becomes one number, in order, so a logged
    // -102 stays negative whatever separators surround it.
    auto it = QRegularExpression(QStringLiteral("-?\\d+")).globalMatch(rest);
    while (it.hasNext())
        numbers.push_back(it.next().captured().toLong());
    return numbers;
}

bool loaded(const char* file) {
    // RTLD_NOLOAD only asks whether the library is already in the process and never loads it. The
    // reference taken on success is dropped again by dlclose, so the check changes nothing.
    void* handle = dlopen(file, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

// The handle that auto_init returns in every test unless a test overrides the result. Tests
// compare it with deviceHandle and with the first logged argument of later calls.
constexpr int kHandle = 7;

class FormTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A parameterised test's name contains '/', which is replaced so the name can be part of a
        // log file name.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        const std::string base = ::testing::TempDir() + "tovix_form_" + name;
        mwic_log_ = base + ".mwic.log";
        brisal_log_ = base + ".brisal.log";
        // Old logs are removed so each test sees only its own calls; a log that is never written
        // reads as empty.
        std::remove(mwic_log_.c_str());
        std::remove(brisal_log_.c_str());
        // Set before the form is built. Tests change the result variables between clicks and
        // expect each following call to see the new value.
        setenv("MWIC_FAKE_LOG", mwic_log_.c_str(), 1);
        setenv("TOVIX_FAKE_BRISAL_LOG", brisal_log_.c_str(), 1);
        setenv("MWIC_FAKE_RESULT_auto_init", std::to_string(kHandle).c_str(), 1);
        // setenv persists for the whole process, so results and records left by an earlier test
        // are cleared here.
        for (const char* name : {"TOVIX_FAKE_BRISAL_RESULT_rdkey_4442",
                                 "TOVIX_FAKE_BRISAL_RESULT_wrkey_4442", "TOVIX_FAKE_BRISAL_RECORD"})
            unsetenv(name);
        form_ = std::make_unique<EncoderForm>();
        // Collecting errors replaces the form's default message box, which would block a click in
        // a modal loop (see DefaultReporterShowsAMessageBoxAndTheFormGoesOn).
        form_->setErrorReporter([this](const QString& message) { errors_.push_back(message); });
        form_->show();
        // A failed wait aborts the test here, before any click lands on an unexposed window.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
    }

    template <typename W> W* control(const char* name) {
        W* w = form_->findChild<W*>(QString::fromLatin1(name));
        // A wrong control name records a failure naming the control; the test goes on.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QPushButton* button(const char* name) { return control<QPushButton>(name); }
    QLineEdit* box(const char* name) { return control<QLineEdit>(name); }
    // The status label whose exact text most tests compare, so case and spacing matter ("RD 4442
    // OK" against "Rd 4442 Error -1").
    QString status() { return control<QLabel>("lstSta")->text(); }
    void click(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }

    // The argument lists of the calls of one function, in call order.
    std::vector<std::vector<long>> mwic_calls(const std::string& name) {
        std::vector<std::vector<long>> calls;
        for (const auto& line : read_lines(mwic_log_))
            if (line.rfind(name, 0) == 0) calls.push_back(numbers_after_name(line, name));
        return calls;
    }
    // Each line is one call with its arguments, such as "rdkey_4442 7".
    std::vector<std::string> brisal_calls() { return read_lines(brisal_log_); }

    void open() {
        click("butOpen");
        // An ASSERT in a helper returns only from the helper; the calling test continues.
        ASSERT_EQ(status(), "Open CommPort OK");
    }

    std::unique_ptr<EncoderForm> form_;
    std::vector<QString> errors_;
    std::string mwic_log_;
    std::string brisal_log_;
};

const char* const kFields[] = {"txtCardty", "txtHotel",    "txtArea",   "txtFloor",
                               "txtRoom",   "txtStime",    "txtEtime",  "txtSdate",
                               "txtEdate",  "txtFloorCnt", "txtCardsno"};

// The initial state: no handle, empty status, and only Open and Exit enabled.
TEST_F(FormTest, StartsNotConnectedWithNothingLoaded) {
    EXPECT_EQ(form_->windowTitle(), "Form1");
    EXPECT_EQ(status(), "");
    EXPECT_FALSE(button("butWr")->isEnabled());
    EXPECT_FALSE(button("butRd")->isEnabled());
    EXPECT_FALSE(button("butBeep")->isEnabled());
    EXPECT_TRUE(button("butOpen")->isEnabled());
    EXPECT_TRUE(button("butExit")->isEnabled());
    EXPECT_EQ(box("txtSdate")->text(), "06-07-18 12:00");
    EXPECT_EQ(box("txtHotel")->text(), "333033");
    EXPECT_EQ(control<QLabel>("Label7")->text(), QStringLiteral("延续楼层/子房号"));
    EXPECT_EQ(button("butOpen")->text(), QStringLiteral("打开串口"));
    EXPECT_EQ(form_->deviceHandle(), 0);
    // Neither library is in the process before the first click, so the form loads them only when
    // an action needs them.
    EXPECT_FALSE(loaded("libmwic_32.so.1"));
    EXPECT_FALSE(loaded("libbrisal.so.1"));

    // The focus widget is reported only for the active window, so the form is activated first.
    form_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    EXPECT_EQ(QApplication::focusWidget(), box("txtCardty"));
}

TEST_F(FormTest, TabVisitsTheControlsInTabIndexOrder) {
    // Enabled as after a successful open, so the buttons are walked in the state the operator tabs
    // through.
    for (const char* name : {"butWr", "butRd", "butBeep"})
        button(name)->setEnabled(true);
    const QStringList expected = {"txtCardty", "txtHotel",    "txtArea",  "txtFloor",
                                  "txtRoom",   "txtStime",    "txtEtime", "txtSdate",
                                  "txtEdate",  "txtFloorCnt", "butWr",    "butRd",
                                  "butExit",   "txtCardsno",  "butOpen",  "butBeep"};
    QStringList seen;
    QWidget* w = box("txtCardty");
    do {
        // Only widgets that accept Tab focus are collected, so labels in the chain are skipped.
        if (w->focusPolicy() & Qt::TabFocus) seen << w->objectName();
        w = w->nextInFocusChain();
    } while (w != box("txtCardty") && seen.size() < 40);
    EXPECT_EQ(seen, expected);
}

TEST_F(FormTest, PlacesControlsAtTheirTwipsInPixelsOfTheScreenDpi) {
    // A twip is 1/1440 inch. At 96 dpi, dx is 1/15, so the form's 7845 x 4560 twips give 523 x 304
    // pixels.
    const double dx = form_->logicalDpiX() / 1440.0;
    const double dy = form_->logicalDpiY() / 1440.0;
    // qRound matches the rounding the form is expected to use when it converts twips.
    auto px = [](double v) { return qRound(v); };
    EXPECT_EQ(form_->size(), QSize(px(7845 * dx), px(4560 * dy)));
    EXPECT_EQ(box("txtSdate")->geometry(),
              QRect(px(1440 * dx), px(2040 * dy), px(1575 * dx), px(375 * dy)));
    EXPECT_EQ(button("butBeep")->geometry(),
              QRect(px(6360 * dx), px(1440 * dy), px(1095 * dx), px(495 * dy)));
    EXPECT_EQ(control<QLabel>("lstSta")->geometry(),
              QRect(px(600 * dx), px(3840 * dy), px(4695 * dx), px(495 * dy)));
}

TEST_F(FormTest, FailedOpenKeepsTheButtonsDisabled) {
    // Zero and a negative result both count as a failed open. Any earlier handle stays 0, and no
    // error is reported.
    for (const char* result : {"0", "-102"}) {
        setenv("MWIC_FAKE_RESULT_auto_init", result, 1);
        click("butOpen");
        EXPECT_EQ(status(), "Open CommPort Error");
        EXPECT_FALSE(button("butWr")->isEnabled());
        EXPECT_FALSE(button("butRd")->isEnabled());
        EXPECT_FALSE(button("butBeep")->isEnabled());
        EXPECT_EQ(form_->deviceHandle(), 0);
    }
    // Each click calls auto_init with port 0 and 9600 baud, even after a failure.
    EXPECT_EQ(mwic_calls("auto_init"), (std::vector<std::vector<long>>{{0, 9600}, {0, 9600}}));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(FormTest, SuccessfulOpenStoresTheHandleAndEnablesTheButtons) {
    open();
    EXPECT_TRUE(button("butWr")->isEnabled());
    EXPECT_TRUE(button("butRd")->isEnabled());
    EXPECT_TRUE(button("butBeep")->isEnabled());
    EXPECT_EQ(form_->deviceHandle(), kHandle);
    EXPECT_EQ(mwic_calls("auto_init"), (std::vector<std::vector<long>>{{0, 9600}}));

    click("butBeep");
    // Beep uses the stored handle and a length of 10, and leaves the status as it was.
    EXPECT_EQ(mwic_calls("dv_beep"), (std::vector<std::vector<long>>{{kHandle, 10}}));
    EXPECT_EQ(status(), "Open CommPort OK");
}

TEST_F(FormTest, LaterOpenReplacesTheHandleOnSuccessAndKeepsItOnFailure) {
    open();
    setenv("MWIC_FAKE_RESULT_auto_init", "-1", 1);
    click("butOpen");
    EXPECT_EQ(status(), "Open CommPort Error");
    // A failed later open keeps the old handle and the enabled buttons.
    EXPECT_EQ(form_->deviceHandle(), kHandle);
    EXPECT_TRUE(button("butRd")->isEnabled());
    setenv("MWIC_FAKE_RESULT_auto_init", "9", 1);
    click("butOpen");
    EXPECT_EQ(form_->deviceHandle(), 9);
    // A successful reopen replaces the handle without calling ic_exit on the old one.
    EXPECT_TRUE(mwic_calls("ic_exit").empty());
}

TEST_F(FormTest, ReadWithChecksumFailureStillBeepsAndFillsTheFields) {
    open();
    // Code 255 is the checksum failure, but the form still reports OK, beeps and fills every box
    // from the record.
    setenv("TOVIX_FAKE_BRISAL_RESULT_rdkey_4442", "255", 1);
    setenv("TOVIX_FAKE_BRISAL_RECORD", "05ABCDEF020304067F101A0831235931011500000809233C", 1);
    click("butRd");
    EXPECT_EQ(status(), "RD 4442 OK");
    EXPECT_EQ(brisal_calls(), std::vector<std::string>{"rdkey_4442 7"});
    EXPECT_EQ(mwic_calls("dv_beep"), (std::vector<std::vector<long>>{{kHandle, 10}}));
    // Byte 0 (05) shows as the decimal "5", byte 8 (7F) as "127", and the hotel bytes AB CD EF as
    // hex padded with two spaces.
    EXPECT_EQ(box("txtCardty")->text(), "5");
    EXPECT_EQ(box("txtHotel")->text(), "ABCDEF  ");
    EXPECT_EQ(box("txtArea")->text(), "2");
    EXPECT_EQ(box("txtFloor")->text(), "3");
    EXPECT_EQ(box("txtRoom")->text(), "4");
    EXPECT_EQ(box("txtCardsno")->text(), "6");
    EXPECT_EQ(box("txtFloorCnt")->text(), "127");
    // Date bytes 10 1A 08 31 23 are shown as their hex digits in the date layout, without checking
    // them.
    EXPECT_EQ(box("txtSdate")->text(), "10-1A-08 31:23"); // shown as stored, even when no date
    EXPECT_EQ(box("txtEdate")->text(), "59-31-01 15:00");
    EXPECT_EQ(box("txtStime")->text(), "00:08");
    EXPECT_EQ(box("txtEtime")->text(), "09:23");
    EXPECT_TRUE(errors_.empty());
}

TEST_F(FormTest, ReadErrorShowsTheCodeAndLeavesTheFields) {
    open();
    box("txtRoom")->setText("9");
    setenv("TOVIX_FAKE_BRISAL_RESULT_rdkey_4442", "-1", 1);
    setenv("TOVIX_FAKE_BRISAL_RECORD", "05ABCDEF020304067F101A0831235931011500000809233C", 1);
    click("butRd");
    // A negative read code leaves every box as it was (txtCardty keeps its default "01") and does
    // not beep.
    EXPECT_EQ(status(), "Rd 4442 Error -1");
    EXPECT_EQ(box("txtRoom")->text(), "9");
    EXPECT_EQ(box("txtCardty")->text(), "01");
    EXPECT_TRUE(mwic_calls("dv_beep").empty());
}

TEST_F(FormTest, WriteSendsTheFieldBytesAndShowsTheCodeAfterTwoSpaces) {
    open();
    click("butWr");
    // The code follows "OK" after two spaces. A nonnegative code such as 3 is still reported as
    // OK.
    EXPECT_EQ(status(), "Wr 4442 OK  0");
    EXPECT_EQ(brisal_calls(), std::vector<std::string>{
                                  "wrkey_4442 7 013330330101010100060718120006071912000000235900"});
    EXPECT_EQ(mwic_calls("dv_beep"), (std::vector<std::vector<long>>{{kHandle, 10}}));

    setenv("TOVIX_FAKE_BRISAL_RESULT_wrkey_4442", "3", 1);
    click("butWr");
    EXPECT_EQ(status(), "Wr 4442 OK  3");
    EXPECT_TRUE(errors_.empty());
}

TEST_F(FormTest, WriteErrorShowsTheCodeWithoutBeeping) {
    open();
    setenv("TOVIX_FAKE_BRISAL_RESULT_wrkey_4442", "-1", 1);
    click("butWr");
    // A negative write code shows as an error, and the reader does not beep.
    EXPECT_EQ(status(), "Wr 4442 Error -1");
    EXPECT_TRUE(mwic_calls("dv_beep").empty());
}

TEST_F(FormTest, ReadThenWriteGivesBackTheSameBytes) {
    open();
    // A record with valid dates and times, so every byte survives being shown in the boxes and
    // converted back.
    const std::string record = "05ABCDEF0203040611"
                               "1012072359"
                               "3101150000"
                               "0809"
                               "2359"
                               "3C";
    setenv("TOVIX_FAKE_BRISAL_RECORD", record.c_str(), 1);
    click("butRd");
    click("butWr");
    const auto calls = brisal_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The write sends all 48 hex digits read, including byte 23 (3C).
    EXPECT_EQ(calls[1], "wrkey_4442 7 " + record);
}

// A field that does not convert is reported; the card is not touched and the operator's
// texts stay as typed, the form still runs.
struct BadField {
    // The box to spoil and the text put into it, the word the error must contain, and a text that
    // lets the next write through.
    const char* control;
    const char* text;
    const char* error;
    const char* correction;
};

// Lets gtest name each case in its output, for example "txtCardty_256".
void PrintTo(const BadField& c, std::ostream* os) {
    *os << c.control << "_" << c.text;
}

class FormBadFieldTest : public FormTest, public ::testing::WithParamInterface<BadField> {};

TEST_P(FormBadFieldTest, IsReportedWithoutWritingTheCard) {
    const BadField c = GetParam();
    open();
    // A second box is set so the test can check that a failed conversion leaves other boxes
    // untouched.
    box("txtRoom")->setText("12");
    box(c.control)->setText(c.text);
    click("butWr");
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(errors_[0].contains(c.error)) << errors_[0].toStdString();
    EXPECT_TRUE(errors_[0].contains(c.control)) << errors_[0].toStdString();
    EXPECT_TRUE(brisal_calls().empty());
    EXPECT_TRUE(mwic_calls("dv_beep").empty());
    // The status keeps the text left by the open, because neither the card nor the status is
    // touched.
    EXPECT_EQ(status(), "Open CommPort OK");
    EXPECT_EQ(box(c.control)->text(), c.text);
    EXPECT_EQ(box("txtRoom")->text(), "12");
    EXPECT_TRUE(form_->isVisible());

    // After the correction, a single click writes the card, so the earlier failure left no state
    // that blocks the form.
    box(c.control)->setText(c.correction); // the operator corrects the field and writes again
    click("butWr");
    EXPECT_EQ(status(), "Wr 4442 OK  0");
    EXPECT_EQ(brisal_calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, FormBadFieldTest,
                         ::testing::Values(BadField{"txtCardty", "256", "Overflow", "1"},
                                           BadField{"txtFloorCnt", "abc", "Type mismatch", "0"},
                                           BadField{"txtEdate", "1", "Type mismatch", "06-07-20"}));

TEST_F(FormTest, FloorCountErrorComesAfterTheOtherBytesAreInTheBuffer) {
    open();
    box("txtCardty")->setText("9");
    box("txtFloorCnt")->setText("abc");
    click("butWr");
    ASSERT_EQ(errors_.size(), 1u);
    // Boxes are converted in record order, except the floor count, which comes after the end time.
    // So byte 0 (9) and byte 22 (0x59, the minutes of the end time) are in the buffer when the
    // floor count fails.
    EXPECT_EQ(form_->keyRecord()[0], 9);
    EXPECT_EQ(form_->keyRecord()[22], 0x59); // the end time went in before the floor count
}

TEST_F(FormTest, ClosingWithoutOpenMakesNoLibraryCall) {
    form_->close();
    EXPECT_FALSE(form_->isVisible());
    form_.reset();
    // The form never opened the reader, so closing and destroying it log no call at all.
    EXPECT_TRUE(read_lines(mwic_log_).empty());
    EXPECT_TRUE(brisal_calls().empty());
}

TEST_F(FormTest, ClosingAfterOpenClosesTheReaderOnce) {
    open();
    form_->close();
    // Closing clears the handle, so destroying the form afterwards makes no second ic_exit.
    EXPECT_EQ(form_->deviceHandle(), 0);
    form_.reset();
    EXPECT_EQ(mwic_calls("ic_exit"), (std::vector<std::vector<long>>{{kHandle}}));
}

TEST_F(FormTest, ExitButtonUnloadsTheForm) {
    open();
    // The Exit button both hides the form and closes the reader.
    click("butExit");
    EXPECT_FALSE(form_->isVisible());
    EXPECT_EQ(mwic_calls("ic_exit"), (std::vector<std::vector<long>>{{kHandle}}));
}

TEST_F(FormTest, NoBrisalOpenAndBeepWorkReadReportsTheMissingLibrary) {
    open();
    click("butBeep");
    EXPECT_EQ(mwic_calls("dv_beep").size(), 1u);
    box("txtRoom")->setText("12");
    click("butRd");
    ASSERT_EQ(errors_.size(), 1u);
    // The report names the missing library and the export that was wanted. The status, the boxes
    // and the beep count stay unchanged.
    EXPECT_TRUE(errors_[0].contains("File not found")) << errors_[0].toStdString();
    EXPECT_TRUE(errors_[0].contains("BRISAL.DLL")) << errors_[0].toStdString();
    EXPECT_TRUE(errors_[0].contains("rdkey_4442")) << errors_[0].toStdString();
    EXPECT_EQ(status(), "Open CommPort OK");
    EXPECT_EQ(box("txtRoom")->text(), "12");
    EXPECT_EQ(mwic_calls("dv_beep").size(), 1u);
}

TEST_F(FormTest, NoBrisalWriteConvertsTheFieldsBeforeFailing) {
    open();
    box("txtFloorCnt")->setText("abc");
    // The boxes are converted before the key-card library is loaded, so a bad box is reported
    // first.
    click("butWr"); // the field error comes first
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(errors_[0].contains("Type mismatch")) << errors_[0].toStdString();

    box("txtFloorCnt")->setText("3");
    click("butWr");
    ASSERT_EQ(errors_.size(), 2u);
    EXPECT_TRUE(errors_[1].contains("File not found")) << errors_[1].toStdString();
    EXPECT_TRUE(errors_[1].contains("wrkey_4442")) << errors_[1].toStdString();
    const tovix::KeyRecord& r = form_->keyRecord();
    // The record was fully built before the failed load: floor count 3 at byte 8, the hotel's
    // first byte 0x33, and the end-time minutes at byte 22.
    EXPECT_EQ(r[8], 3);
    EXPECT_EQ(r[1], 0x33);
    EXPECT_EQ(r[22], 0x59);
    EXPECT_EQ(status(), "Open CommPort OK");
    EXPECT_TRUE(form_->isVisible());
}

TEST_F(FormTest, NoMwicOpenReportsTheMissingLibraryBeforeStoringAHandle) {
    click("butOpen");
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(errors_[0].contains("File not found")) << errors_[0].toStdString();
    EXPECT_TRUE(errors_[0].contains("mwic_32.dll")) << errors_[0].toStdString();
    EXPECT_TRUE(errors_[0].contains("auto_init")) << errors_[0].toStdString();
    // The report comes before any handle is stored or any status is set, so the buttons stay
    // disabled.
    EXPECT_EQ(form_->deviceHandle(), 0);
    EXPECT_EQ(status(), "");
    EXPECT_FALSE(button("butRd")->isEnabled());
    // Closing with no handle reports nothing further.
    form_->close(); // nothing was opened, so nothing to close
    EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(FormTest, DefaultReporterShowsAMessageBoxAndTheFormGoesOn) {
    form_->setErrorReporter(EncoderForm::ErrorReporter()); // no reporter: errors are dropped
    // The replacement form gets no reporter, so its own message box shows the error.
    form_ = std::make_unique<EncoderForm>();               // a form with its own message box
    form_->show();
    open();
    // 300 does not fit in the room byte, so the write fails its conversion.
    box("txtRoom")->setText("300");
    QString shown;
    // A zero timer fires inside the message box's modal loop that the click starts. Accepting the
    // box lets the click return.
    QTimer::singleShot(0, [&shown] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->accept();
        }
    });
    click("butWr");
    EXPECT_TRUE(shown.contains("Overflow")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("txtRoom")) << shown.toStdString();
    EXPECT_TRUE(brisal_calls().empty());
    EXPECT_EQ(box("txtRoom")->text(), "300");
    EXPECT_TRUE(form_->isVisible());
}

// Against the contact reader's real stand-in with a card image in the reader.
TEST_F(FormTest, RealReaderOpensWritesThroughItsHexConversionAndCloses) {
    // The card image lies next to the test's log. --force lets the tool overwrite a file left by
    // an earlier run.
    const std::string card = mwic_log_ + ".card.json";
    const std::string create =
        std::string("\"") + TOVIX_MWIC_CARD_TOOL + "\" new-sle4442 --force \"" + card + "\"";
    ASSERT_EQ(std::system(create.c_str()), 0) << create;
    setenv("MWIC_CARD", card.c_str(), 1);
    click("butOpen");
    ASSERT_EQ(status(), "Open CommPort OK");
    EXPECT_GT(form_->deviceHandle(), 0);
    click("butBeep");
    // The hotel text is trimmed and upper-cased into bytes A1 B2 C3, as the logged write shows.
    box("txtHotel")->setText(" a1B2c3 ");
    click("butWr");
    EXPECT_EQ(status(), "Wr 4442 OK  0");
    const auto calls = brisal_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The handle is whatever the reader library returned, so it is read back from the form rather
    // than taken from kHandle.
    EXPECT_EQ(calls[0], "wrkey_4442 " + std::to_string(form_->deviceHandle()) +
                            " 01A1B2C30101010100060718120006071912000000235900");
    form_->close();
    EXPECT_EQ(form_->deviceHandle(), 0);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(FormTest, RealReaderWithoutACardFailsToOpen) {
    // A card image that does not exist makes auto_init fail, so the buttons stay disabled.
    setenv("MWIC_CARD", (mwic_log_ + ".no-such-card.json").c_str(), 1);
    click("butOpen");
    EXPECT_EQ(status(), "Open CommPort Error");
    EXPECT_FALSE(button("butRd")->isEnabled());
}

// The whole road on a card in a PC/SC reader: the real key-card library and
// contact reader library, MWIC_READER=pcsc, pcscd with vpcd and the kit's
// virtual memory card (scripts/test-pcsc.sh starts them).
TEST_F(FormTest, PcscReaderWritesAndReadsBackAKey) {
    // The test is skipped, not failed, when no virtual PC/SC card is running.
    if (!memcard::available()) GTEST_SKIP() << "no virtual PC/SC card (scripts/test-pcsc.sh)";
    const std::string card = mwic_log_ + ".pcsc-card.json";
    std::remove(card.c_str());
    // MWIC_READER is removed from the tool's environment while it issues the card image.
    const std::string issue = std::string("env -u MWIC_READER \"") + TOVIX_KEYCARD +
                              "\" new-card --card sle4442 --serial 1A2B3C4D --card-image \"" +
                              card + "\" >/dev/null";
    ASSERT_EQ(std::system(issue.c_str()), 0) << issue;
    ASSERT_TRUE(memcard::insert(card));
    setenv("MWIC_READER", memcard::kReaderChoice, 1);
    click("butOpen");
    ASSERT_EQ(status(), "Open CommPort OK");
    box("txtHotel")->setText("a1b2c3");
    box("txtRoom")->setText("42");
    click("butWr");
    EXPECT_EQ(status(), "Wr 4442 OK  0");
    // The boxes are emptied so that only the read can fill them again. trimmed() drops the padding
    // the read adds.
    box("txtHotel")->setText("");
    box("txtRoom")->setText("");
    click("butRd");
    EXPECT_EQ(status(), "RD 4442 OK");
    EXPECT_EQ(box("txtHotel")->text().trimmed(), "A1B2C3");
    EXPECT_EQ(box("txtRoom")->text().trimmed(), "42");
    form_->close();
    // Clears the reader choice and removes the card, so later tests in the process do not reach
    // the PC/SC reader.
    unsetenv("MWIC_READER");
    memcard::command("remove");
    EXPECT_TRUE(errors_.empty());
}

} // namespace

int main(int argc, char** argv) {
    // Defaults to the offscreen platform unless one is set, so the tests run without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The QApplication must exist before any test builds a widget.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
