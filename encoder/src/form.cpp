// The encoder window and its six handlers.
#include "form.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "binding.h"

namespace tovix {

namespace {

// Sizes are laid out in twips, 1440 to the inch.
constexpr int kTwipsPerInch = 1440;
// The form size is given in twips and converted to pixels at the screen's logical DPI.
constexpr int kFormWidthTwips = 7845;
constexpr int kFormHeightTwips = 4560;

// Passed unchanged to auto_init when the reader is opened.
constexpr std::int32_t kPort = 0;
constexpr std::int32_t kBaud = 9600;
constexpr std::int32_t kBeepLength = 10;

// Rounds to the nearest pixel, and the 64-bit product guards against overflow. The form width of
// 7845 twips at 96 dpi gives 753120 + 720 = 753840, which divided by 1440 is 523 pixels.
int twipsToPixels(int twips, int dpi) {
    return static_cast<int>((static_cast<long long>(twips) * dpi + kTwipsPerInch / 2) /
                            kTwipsPerInch);
}

// Gives the object name of the box that holds each field, so an error message can point at the
// exact control.
const char* controlName(Field field) {
    switch (field) {
    case Field::CardType:
        return "txtCardty";
    case Field::Hotel:
        return "txtHotel";
    case Field::Area:
        return "txtArea";
    case Field::Floor:
        return "txtFloor";
    case Field::Room:
        return "txtRoom";
    case Field::CardSerial:
        return "txtCardsno";
    case Field::FloorCount:
        return "txtFloorCnt";
    case Field::StartDate:
        return "txtSdate";
    case Field::EndDate:
        return "txtEdate";
    case Field::StartTime:
        return "txtStime";
    case Field::EndTime:
        return "txtEtime";
    }
    return "?";
}

// Texts pass between the boxes and KeyFields through the local 8-bit codec, in both directions.
QString local8(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

std::string local8(const QLineEdit* box) {
    return box->text().toLocal8Bit().toStdString();
}

} // namespace

// Write, Read and Beep start disabled and are enabled only after a successful open; Open and Exit
// are usable from the start.
EncoderForm::EncoderForm(QWidget* parent) : QWidget(parent) {
    setObjectName("Form1");
    setWindowTitle("Form1");
    resize(twipsToPixels(kFormWidthTwips, logicalDpiX()),
           twipsToPixels(kFormHeightTwips, logicalDpiY()));

    // Controls in tab-index order.
    addLabel("Label1", QStringLiteral("卡类型"), 360, 360, 735, 255);
    txtCardty_ = addTextBox("txtCardty", "01", 1440, 240, 495, 375);
    addLabel("Label2", QStringLiteral("酒店代码"), 3360, 360, 855, 255);
    txtHotel_ = addTextBox("txtHotel", "333033", 4320, 240, 1095, 375);
    addLabel("Label3", QStringLiteral("区域"), 360, 960, 855, 255);
    txtArea_ = addTextBox("txtArea", "01", 1440, 840, 615, 375);
    txtFloor_ = addTextBox("txtFloor", "01", 2760, 840, 495, 375);
    txtRoom_ = addTextBox("txtRoom", "01", 4080, 840, 495, 375);
    txtStime_ = addTextBox("txtStime", "00:00", 1440, 2640, 735, 375);
    txtEtime_ = addTextBox("txtEtime", "23:59", 2640, 2640, 615, 375);
    addLabel("Label5", QStringLiteral("时间段"), 360, 2760, 855, 255);
    addLabel("Label6", QStringLiteral("有效期"), 360, 2160, 975, 255);
    txtSdate_ = addTextBox("txtSdate", "06-07-18 12:00", 1440, 2040, 1575, 375);
    txtEdate_ = addTextBox("txtEdate", "06-07-19 12:00", 3480, 2040, 1455, 375);
    txtFloorCnt_ = addTextBox("txtFloorCnt", "00", 4440, 1440, 375, 375);
    addLabel("Label7", QStringLiteral("延续楼层/子房号"), 2880, 1560, 1455, 255);
    addLabel("Label8", QStringLiteral("到"), 3120, 2160, 375, 255);
    butWr_ = addButton("butWr", "Wrkey", 6360, 2400, 1095, 495, false);
    butRd_ = addButton("butRd", "Rdkey", 6360, 3000, 1095, 495, false);
    butExit_ = addButton("butExit", "Exit", 6360, 3720, 1095, 495, true);
    txtCardsno_ = addTextBox("txtCardsno", "01", 1440, 1440, 615, 375);
    addLabel("Label4", QStringLiteral("卡序号"), 360, 1560, 975, 255);
    addLabel("Label10", QStringLiteral("楼层"), 2280, 960, 495, 255);
    addLabel("Label11", QStringLiteral("房号"), 3600, 960, 495, 255);
    addLabel("Label9", QStringLiteral("到"), 2280, 2760, 375, 255);
    lstSta_ = addLabel("lstSta", QString(), 600, 3840, 4695, 495);
    butOpen_ = addButton("butOpen", QStringLiteral("打开串口"), 6360, 720, 1095, 495, true);
    butBeep_ = addButton("butBeep", "BEEP", 6360, 1440, 1095, 495, false);

    // Focus moves through the controls that take it in tab-index order.
    QWidget* const order[] = {txtCardty_, txtHotel_,   txtArea_,  txtFloor_,    txtRoom_, txtStime_,
                              txtEtime_,  txtSdate_,   txtEdate_, txtFloorCnt_, butWr_,   butRd_,
                              butExit_,   txtCardsno_, butOpen_,  butBeep_};
    // Each call links one control to the next, so focus follows the array's order.
    for (std::size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
    txtCardty_->setFocus();

    connect(butOpen_, &QPushButton::clicked, this, &EncoderForm::openClicked);
    connect(butBeep_, &QPushButton::clicked, this, &EncoderForm::beepClicked);
    connect(butRd_, &QPushButton::clicked, this, &EncoderForm::readClicked);
    connect(butWr_, &QPushButton::clicked, this, &EncoderForm::writeClicked);
    // Exit goes through close(), so closeEvent runs and unload releases the reader.
    connect(butExit_, &QPushButton::clicked, this, &QWidget::close);

    // By default errors appear in a message box; setErrorReporter can replace this, for example to
    // collect messages.
    reporter_ = [this](const QString& message) {
        QMessageBox::critical(this, QStringLiteral("Tovix"), message);
    };
}

// BindError is swallowed because a destructor must not throw; ic_exit's return code is ignored.
EncoderForm::~EncoderForm() {
    // A form destroyed without its close event still releases the reader; no one is left
    // to tell about a failure here.
    if (device_handle_ >= 1) {
        try {
            program_table().ic_exit(device_handle_);
        } catch (const BindError&) {
        }
        device_handle_ = 0;
    }
}

void EncoderForm::setErrorReporter(ErrorReporter reporter) {
    reporter_ = std::move(reporter);
}

// A non-negative code gets a leading space where a minus sign would stand: -3 gives "-3", and 5
// gives " 5".
QString EncoderForm::codeText(std::int32_t code) {
    return code < 0 ? QString::number(code) : QStringLiteral(" ") + QString::number(code);
}

void EncoderForm::closeEvent(QCloseEvent* event) {
    unload();
    event->accept(); // the unload is never cancelled
}

// A handle of 0 or less leaves device_handle_ and the buttons as they were and only reports the
// failure in lstSta_.
void EncoderForm::openClicked() {
    runHandler("Open", "The reader was not opened.", [this] {
        const std::int32_t handle = program_table().auto_init(kPort, kBaud);
        if (handle <= 0) {
            lstSta_->setText(QStringLiteral("Open CommPort Error"));
            return;
        }
        device_handle_ = handle;
        lstSta_->setText(QStringLiteral("Open CommPort OK"));
        butWr_->setEnabled(true);
        butRd_->setEnabled(true);
        butBeep_->setEnabled(true);
    });
}

// The empty consequence means a failure message has no second line. dv_beep's return value is not
// checked.
void EncoderForm::beepClicked() {
    runHandler("Beep", "", [this] { program_table().dv_beep(device_handle_, kBeepLength); });
}

// rdkey_4442 fills record_ in place; on a negative code, the boxes are left unchanged.
void EncoderForm::readClicked() {
    runHandler("Read", "The fields were not changed.", [this] {
        const std::int32_t code = program_table().rdkey_4442(device_handle_, record_.data());
        if (code < 0) {
            lstSta_->setText(QStringLiteral("Rd 4442 Error ") + codeText(code));
            return;
        }
        // Beep first, then the message (the Write handler does it the other way round).
        program_table().dv_beep(device_handle_, kBeepLength);
        lstSta_->setText(QStringLiteral("RD 4442 OK"));
        showFields(record_to_fields(record_, program_hex_functions()));
    });
}

// fields_to_record runs first, so a bad field throws before wrkey_4442 is called and the card is
// not written. record_ still takes the bytes of the fields converted before the bad one.
void EncoderForm::writeClicked() {
    runHandler("Write", "The card was not written.", [this] {
        fields_to_record(fieldTexts(), record_, program_hex_functions());
        const std::int32_t code = program_table().wrkey_4442(device_handle_, record_.data());
        if (code < 0) {
            lstSta_->setText(QStringLiteral("Wr 4442 Error ") + codeText(code));
            return;
        }
        lstSta_->setText(QStringLiteral("Wr 4442 OK ") + codeText(code));
        program_table().dv_beep(device_handle_, kBeepLength);
    });
}

// The handle is cleared before ic_exit is attempted, so a second close or the destructor never
// calls ic_exit again.
void EncoderForm::unload() {
    if (device_handle_ < 1) return;
    const std::int32_t handle = device_handle_;
    device_handle_ = 0; // the form is going away whether or not ic_exit can be reached
    // The handle is captured by value because device_handle_ has already been set to 0.
    runHandler("Unload", "The reader may still be open.",
               [handle] { program_table().ic_exit(handle); });
}

// Reads every box into KeyFields; the order here does not matter, since fields_to_record sets its
// own.
KeyFields EncoderForm::fieldTexts() const {
    KeyFields f;
    f.card_type = local8(txtCardty_);
    f.hotel = local8(txtHotel_);
    f.area = local8(txtArea_);
    f.floor = local8(txtFloor_);
    f.room = local8(txtRoom_);
    f.card_serial = local8(txtCardsno_);
    f.floor_count = local8(txtFloorCnt_);
    f.start_date = local8(txtSdate_);
    f.end_date = local8(txtEdate_);
    f.start_time = local8(txtStime_);
    f.end_time = local8(txtEtime_);
    return f;
}

void EncoderForm::showFields(const KeyFields& f) {
    txtCardty_->setText(local8(f.card_type));
    txtHotel_->setText(local8(f.hotel));
    txtArea_->setText(local8(f.area));
    txtFloor_->setText(local8(f.floor));
    txtRoom_->setText(local8(f.room));
    txtCardsno_->setText(local8(f.card_serial));
    txtSdate_->setText(local8(f.start_date));
    txtEdate_->setText(local8(f.end_date));
    txtStime_->setText(local8(f.start_time));
    txtEtime_->setText(local8(f.end_time));
    txtFloorCnt_->setText(local8(f.floor_count));
}

// Only FieldError and BindError are caught and reported; any other exception leaves the handler. A
// field error reads, for example, "Write: Overflow in txtRoom (room number)." followed by the
// consequence on a new line.
void EncoderForm::runHandler(const char* handler, const char* consequence,
                             const std::function<void()>& body) {
    QString message;
    try {
        body();
        return;
    } catch (const FieldError& e) {
        message = QStringLiteral("%1: %2 in %3 (%4).")
                      .arg(QString::fromLatin1(handler), QString::fromLatin1(status_text(e.kind())),
                           QString::fromLatin1(controlName(e.field())),
                           QString::fromLatin1(field_name(e.field())));
    } catch (const BindError& e) {
        message = QStringLiteral("%1: %2.").arg(QString::fromLatin1(handler),
                                                QString::fromLocal8Bit(e.what()));
    }
    // An empty consequence, as with Beep, adds no second line.
    if (consequence[0] != '\0') message += QStringLiteral("\n") + QString::fromLatin1(consequence);
    report(message);
}

// With no reporter set, the message is dropped without a trace.
void EncoderForm::report(const QString& message) {
    if (reporter_) reporter_(message);
}

// Each coordinate is converted on its own axis, so unequal horizontal and vertical DPI are
// honoured.
QRect EncoderForm::twipsRect(int left, int top, int width, int height) const {
    const int dx = logicalDpiX();
    const int dy = logicalDpiY();
    return QRect(twipsToPixels(left, dx), twipsToPixels(top, dy), twipsToPixels(width, dx),
                 twipsToPixels(height, dy));
}

QLabel* EncoderForm::addLabel(const char* name, const QString& caption, int left, int top,
                              int width, int height) {
    auto* label = new QLabel(caption, this);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    label->setGeometry(twipsRect(left, top, width, height));
    return label;
}

QLineEdit* EncoderForm::addTextBox(const char* name, const char* text, int left, int top, int width,
                                   int height) {
    auto* box = new QLineEdit(QString::fromLatin1(text), this);
    box->setObjectName(QString::fromLatin1(name));
    box->setGeometry(twipsRect(left, top, width, height));
    return box;
}

QPushButton* EncoderForm::addButton(const char* name, const QString& caption, int left, int top,
                                    int width, int height, bool enabled) {
    auto* button = new QPushButton(caption, this);
    button->setObjectName(QString::fromLatin1(name));
    // Auto-default is turned off so that pressing Enter in a text box does not trigger a button.
    button->setAutoDefault(false);
    button->setEnabled(enabled);
    button->setGeometry(twipsRect(left, top, width, height));
    return button;
}

} // namespace tovix
