// The yardstick for bench/footprint.sh: a bare Qt window, started minimized, with a 100 ms timer that does nothing.
// With --tray it also shows one tray icon that never changes: a plain square, no text.
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare"));
    QTimer timer;
    timer.setInterval(100);
    QObject::connect(&timer, &QTimer::timeout, &window, [] {});
    timer.start();
    std::unique_ptr<QSystemTrayIcon> tray;
    if (argc > 1 && std::strcmp(argv[1], "--tray") == 0) {
        QPixmap square(32, 32);
        square.fill(QColor(0x30, 0x60, 0xa0));
        tray = std::make_unique<QSystemTrayIcon>(QIcon(square));
        tray->show();
    }
    window.showMinimized();
    return QApplication::exec();
}
