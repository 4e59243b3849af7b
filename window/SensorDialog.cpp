// The "Anturit" dialog: its choices and buttons, and the sensors' values read on a thread of their
// own.
#include "SensorDialog.h"

#include "Handlers.h"
#include "JoyInit.h"
#include "Utf8.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace Window {

/// The values of one listing, written by its reading thread. A thread still stuck in
/// the kernel when the dialog goes keeps them alive on its own.
struct TSensorDialog::TValues {
    std::mutex mutex;
    std::vector<std::optional<Sensors::TRead>> reads;
    std::atomic<bool> done{false};
};

using Desktop::ToQ;

TSensorDialog::TSensorDialog(QWidget* parent, std::string sysfsRoot)
    : QDialog(parent), sysfsRoot_(std::move(sysfsRoot)) {
    setObjectName(QStringLiteral("SensorDialog"));
    setWindowTitle(QStringLiteral("Pemla – Anturit"));

    auto* grid = new QGridLayout;
    for (int i = 0; i < 4; ++i) {
        grid->addWidget(new QLabel(QStringLiteral("Kanava %1").arg(i + 1), this), i, 0);
        auto* choice = new QComboBox(this);
        choice->setObjectName(QStringLiteral("SensorSource%1").arg(i + 1));
        choice->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        grid->addWidget(choice, i, 1);
        choices_[i] = choice;
    }
    grid->setColumnStretch(1, 1);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("SensorOK"));
    ok->setDefault(true);
    QPushButton* cancel =
        buttons->addButton(QStringLiteral("Peruuta"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("SensorPeruuta"));
    connect(ok, &QPushButton::clicked, this, &TSensorDialog::OkClick);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(buttons);
    setMinimumWidth(300);

    // Looks for the reading thread's values while they are not all in.
    poll_ = new QTimer(this);
    poll_->setInterval(50);
    connect(poll_, &QTimer::timeout, this, &TSensorDialog::ShowValues);
}

TSensorDialog::~TSensorDialog() = default;

void TSensorDialog::Load(const std::array<std::string, 4>& sources) {
    sensors_ = Sensors::Discover(sysfsRoot_);
    values_ = std::make_shared<TValues>();
    values_->reads.resize(sensors_.size());
    for (int i = 0; i < 4; ++i) {
        QComboBox* choice = choices_[i];
        choice->clear();
        choice->addItem(QStringLiteral("Peliportti"), QString());
        for (const Sensors::TSensor& s : sensors_)
            choice->addItem(ToQ(Sensors::ChoiceText(s, std::nullopt)), ToQ(s.source));
        const Sensors::TSource source = Sensors::ParseSource(sources[i]);
        if (source.kind == Sensors::TSource::TKind::GamePort) {
            choice->setCurrentIndex(0);
            continue;
        }
        int at = choice->findData(ToQ(sources[i]));
        if (at < 0) {
            choice->addItem(ToQ(sources[i] + " (ei löydy)"), ToQ(sources[i]));
            at = choice->count() - 1;
        }
        choice->setCurrentIndex(at);
    }
    if (sensors_.empty()) {
        values_->done = true;
        poll_->stop();
        return;
    }
    std::vector<std::string> paths;
    for (const Sensors::TSensor& s : sensors_)
        paths.push_back(s.path);
    // Detached: a read stuck in the kernel must hold up neither the window nor closing it.
    std::thread([values = values_, paths = std::move(paths)] {
        for (std::size_t k = 0; k < paths.size(); ++k) {
            const Sensors::TRead read = Sensors::ReadInput(paths[k]);
            const std::lock_guard lock(values->mutex);
            values->reads[k] = read;
        }
        values->done = true;
    }).detach();
    poll_->start();
}

void TSensorDialog::ShowValues() {
    if (!values_) return;
    const bool done = values_->done;
    std::vector<std::optional<Sensors::TRead>> reads;
    {
        const std::lock_guard lock(values_->mutex);
        reads = values_->reads;
    }
    for (QComboBox* choice : choices_)
        for (std::size_t k = 0; k < sensors_.size(); ++k)
            choice->setItemText(static_cast<int>(k) + 1,
                                ToQ(Sensors::ChoiceText(sensors_[k], reads[k])));
    if (done) poll_->stop();
}

bool TSensorDialog::ValuesRead() const {
    return values_ && values_->done && !poll_->isActive();
}

std::array<std::string, 4> TSensorDialog::Chosen() const {
    std::array<std::string, 4> sources;
    for (int i = 0; i < 4; ++i)
        sources[i] = choices_[i]->currentData().toString().toStdString();
    return sources;
}

void TSensorDialog::OkClick() {
    RunHandler([this] {
        const std::array<std::string, 4> sources = Chosen();
        // A save that fails clears Changed all the same: set it again, or a
        // channel switched on or off before would not be saved at exit.
        const bool changed = JoyInit::Changed;
        try {
            JoyInit::SaveSettings(JoyInit::Kanavat, JoyInit::Limits, sources);
        } catch (...) {
            JoyInit::Changed = changed;
            throw;
        }
        JoyInit::Sources = sources;
        JoyInit::UpdateJoyUse();
        accept();
    });
}

} // namespace Window
