// Tovix: the key-card encoder program. It shows its one window and ends when the window
// is closed.
#include <QApplication>

#include "form.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tovix::EncoderForm form;
    form.show();
    return QApplication::exec();
}
