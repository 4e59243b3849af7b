// How long one tray icon takes to draw, at the sizes hosts ask for.
#include "Tray.h"

#include <QApplication>
#include <benchmark/benchmark.h>

namespace {

void DrawOneIcon(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const QString texts[] = {QStringLiteral("25"), QStringLiteral("-5"), QStringLiteral("105"),
                             QStringLiteral("1000")};
    int i = 0;
    for (auto _ : state) {
        QImage image = Tray::DrawIcon(texts[i++ % 4], 0, size);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(DrawOneIcon)->Arg(22)->Arg(32)->Arg(64);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
