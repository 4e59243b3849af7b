// The yardstick for bench/footprint.sh: a bare Qt window, started minimized, with a 100 ms timer that does nothing.
#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare"));
    QTimer timer;
    timer.setInterval(100);
    QObject::connect(&timer, &QTimer::timeout, &window, [] {});
    timer.start();
    window.showMinimized();
    return QApplication::exec();
}
