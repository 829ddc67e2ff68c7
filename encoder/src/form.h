// The encoder window: opens the contact reader, reads an SLE4442 key card into eleven text
// fields, writes the fields back to a card, beeps, and closes.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>

#include "tovix/fields.h"

class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tovix {

/// The form "Form1". Controls carry their names as object names (txtCardty, butOpen,
/// lstSta, ...). Every library call goes through the program-wide binding table, so
/// nothing is loaded before the first click that needs it.
///
/// A run-time error in a handler (a field that does not convert, a library or entry that
/// cannot be found) ends that handler where it happened and is handed to the error
/// reporter; the form keeps running with its fields as they were, and the card is not
/// written.
class EncoderForm : public QWidget {
    Q_OBJECT

  public:
    /// Shows one error message to the operator. The default opens a modal message box.
    using ErrorReporter = std::function<void(const QString& message)>;

    /// Builds the form with its controls at their places, in the "not connected" state.
    explicit EncoderForm(QWidget* parent = nullptr);

    /// Closes the reader if the form was never unloaded while connected.
    ~EncoderForm() override;

    /// Replaces the error reporter (tests record the messages instead of blocking).
    void setErrorReporter(ErrorReporter reporter);

    /// The stored device handle: 0 until a successful Open, 0 again after the unload.
    std::int32_t deviceHandle() const { return device_handle_; }

    /// The key record buffer the Read and Write handlers use.
    const KeyRecord& keyRecord() const { return record_; }

    /// Status texts with a result code: the code in decimal after a minus sign when
    /// negative and after a space otherwise (0 gives " 0", -3 gives "-3").
    static QString codeText(std::int32_t code);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void openClicked();
    void beepClicked();
    void readClicked();
    void writeClicked();
    void unload();

    KeyFields fieldTexts() const;
    void showFields(const KeyFields& fields);
    // Runs one handler body; a field or binding error is reported with what was left
    // undone, and the handler ends there.
    void runHandler(const char* handler, const char* consequence,
                    const std::function<void()>& body);
    void report(const QString& message);

    QLabel* addLabel(const char* name, const QString& caption, int left, int top, int width,
                     int height);
    QLineEdit* addTextBox(const char* name, const char* text, int left, int top, int width,
                          int height);
    QPushButton* addButton(const char* name, const QString& caption, int left, int top, int width,
                           int height, bool enabled);
    QRect twipsRect(int left, int top, int width, int height) const;

    QLineEdit* txtCardty_ = nullptr;
    QLineEdit* txtHotel_ = nullptr;
    QLineEdit* txtArea_ = nullptr;
    QLineEdit* txtFloor_ = nullptr;
    QLineEdit* txtRoom_ = nullptr;
    QLineEdit* txtStime_ = nullptr;
    QLineEdit* txtEtime_ = nullptr;
    QLineEdit* txtSdate_ = nullptr;
    QLineEdit* txtEdate_ = nullptr;
    QLineEdit* txtFloorCnt_ = nullptr;
    QLineEdit* txtCardsno_ = nullptr;
    QPushButton* butWr_ = nullptr;
    QPushButton* butRd_ = nullptr;
    QPushButton* butExit_ = nullptr;
    QPushButton* butOpen_ = nullptr;
    QPushButton* butBeep_ = nullptr;
    QLabel* lstSta_ = nullptr;

    std::int32_t device_handle_ = 0;
    KeyRecord record_{};
    ErrorReporter reporter_;
};

} // namespace tovix
