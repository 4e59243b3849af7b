// The tray icons of the running program: one per channel in use, or the program's own, on
// StatusNotifierItems where a watcher is on the bus and XEmbed otherwise.
#include "Tray.h"

#include "SniTypes.h"
#include "SniWatcher.h"
#include "TrayIcon.h"
#include "Utf8.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QWidget>
#include <algorithm>

namespace Tray {

namespace {

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    return text;
}

bool IsNumber(std::string_view text) {
    return !text.empty() && text.back() >= '0' && text.back() <= '9';
}

using Desktop::ToQ;

} // namespace

QString ToolTip(int channel, std::string_view text, std::string_view title,
                std::string_view alarm) {
    // Put together in UTF-8 and converted once: every icon's tooltip changes
    // with the title.
    const std::string_view shown = Trimmed(text);
    std::string tip = "Kanava " + std::to_string(channel + 1);
    if (!shown.empty()) {
        tip.append(": ").append(shown);
        if (IsNumber(shown)) tip.append(" °C");
    }
    if (!alarm.empty()) tip.append(", ").append(alarm);
    tip.append(1, '\n').append(title);
    return ToQ(tip);
}

TTrayIcons::TTrayIcons(QWidget* window, QIcon programIcon, const std::array<bool, 4>& channelsInUse)
    : window_(window), programIcon_(std::move(programIcon)) {

    for (int i = 0; i < 4; ++i)
        slots_[i].present = channelsInUse[i];
    slots_[ProgramSlot].present =
        std::none_of(channelsInUse.begin(), channelsInUse.end(), [](bool b) { return b; });
    for (int slot = 0; slot <= ProgramSlot; ++slot) {
        slots_[slot].icon = programIcon_;
        slots_[slot].toolTip = slot == ProgramSlot ? ToQ(title_) : ToolTip(slot, {}, title_);
    }

    watcher_ = std::make_unique<detail::TSniWatcher>();
    // A new watcher (a panel started or restarted) knows none of the items.
    connect(watcher_.get(), &detail::TSniWatcher::Appeared, this, &TTrayIcons::UseStatusNotifier);
    // A panel that quits takes the items with it; an XEmbed tray (another
    // panel, or the same one's) may still be there.
    connect(watcher_.get(), &detail::TSniWatcher::Vanished, this, [this] {
        if (QGuiApplication::platformName() == QLatin1String("xcb")) UseXEmbed();
    });
    if (watcher_->Present())
        UseStatusNotifier();
    else if (QGuiApplication::platformName() == QLatin1String("xcb"))
        UseXEmbed(); // Qt embeds these as soon as a tray is there, also later
}

TTrayIcons::~TTrayIcons() {
    for (auto& icon : icons_)
        icon.reset();
}

void TTrayIcons::UseStatusNotifier() {
    kind_ = TKind::StatusNotifier;
    for (int slot = 0; slot <= ProgramSlot; ++slot)
        if (slots_[slot].present) Place(slot);
}

void TTrayIcons::UseXEmbed() {
    if (kind_ == TKind::XEmbed) return;
    kind_ = TKind::XEmbed;
    for (int slot = 0; slot <= ProgramSlot; ++slot)
        if (slots_[slot].present) Place(slot);
}

void TTrayIcons::Place(int slot) {
    std::unique_ptr<detail::TTrayIcon>& icon = icons_[slot];
    if (!icon) {
        if (slot == ProgramSlot)
            icon = std::make_unique<detail::TTrayIcon>(*watcher_, slot, QStringLiteral("pemla"),
                                                       QStringLiteral("Pemla"));
        else
            icon = std::make_unique<detail::TTrayIcon>(
                *watcher_, slot, QStringLiteral("pemla-kanava%1").arg(slot + 1),
                QStringLiteral("Pemla: Kanava %1").arg(slot + 1));
        // Queued: a host's call is answered before, say, "Lopeta" ends the program.
        connect(icon.get(), &detail::TTrayIcon::Clicked, this, &TTrayIcons::Toggle,
                Qt::QueuedConnection);
        connect(
            icon.get(), &detail::TTrayIcon::Chosen, this,
            [this](int id) {
                if (id == detail::MenuShow) ShowWindow();
                if (id == detail::MenuQuit) Quit();
            },
            Qt::QueuedConnection);
        connect(
            icon.get(), &detail::TTrayIcon::MenuAsked, this,
            [this](QPoint at) { Menu()->popup(at.isNull() ? QCursor::pos() : at); },
            Qt::QueuedConnection);
    }
    SendIcon(slot);
    SendToolTip(slot);
    icon->Show(kind_);
    // XEmbed trays place icons in the order they are shown: keep channel order.
    if (kind_ == TKind::XEmbed)
        for (int later = slot + 1; later <= ProgramSlot; ++later)
            if (icons_[later]) icons_[later]->ShowAgain();
}

void TTrayIcons::Remove(int slot) {
    TSlot& s = slots_[slot];
    s.present = false;
    s.hasText = false;
    s.text.clear();
    s.look = TLook::Normal;
    s.alarm.clear();
    s.icon = programIcon_;
    s.previousText.clear();
    s.previousIcon = QIcon();
    icons_[slot].reset();
}

void TTrayIcons::SendIcon(int slot) {
    TSlot& s = slots_[slot];
    if (!icons_[slot]) return;
    QList<int> sizes;
    if (s.hasText)
        sizes = QList<int>(IconSizes.begin(), IconSizes.end());
    else
        sizes = {32}; // the program icon exists at 32 pixels only
    icons_[slot]->SetIcon(s.icon, sizes);
}

void TTrayIcons::SendToolTip(int slot) {
    if (icons_[slot]) icons_[slot]->SetToolTip(slots_[slot].toolTip);
}

void TTrayIcons::SetChannelText(int channel, std::string_view text, TLook look,
                                std::string_view alarm) {
    const int i = channel & 3;
    TSlot& s = slots_[i];
    const std::string_view shown = Trimmed(text);
    s.reported = true;
    if (s.alarm != alarm) {
        s.alarm.assign(alarm);
        s.toolTipStale = true;
    }
    const bool added = !s.present;
    if (!added && s.hasText && s.text == shown && s.look == look) return;
    if (s.hasText && s.previousText == shown && s.previousLook == look) {
        std::swap(s.text, s.previousText);
        std::swap(s.look, s.previousLook);
        std::swap(s.icon, s.previousIcon);
    } else {
        if (s.hasText) {
            s.previousText = s.text;
            s.previousLook = s.look;
            s.previousIcon = s.icon;
        }
        s.text.assign(shown);
        s.look = look;
        s.icon = DigitsIcon(ToQ(shown), i, look);
    }
    s.hasText = true;
    if (added) {
        s.present = true;
        Place(i); // sends the icon too
    } else {
        SendIcon(i);
    }
}

void TTrayIcons::EndReadout(std::string_view title) {
    for (int i = 0; i < 4; ++i) {
        if (slots_[i].present && !slots_[i].reported) Remove(i);
    }
    const bool anyChannel =
        std::any_of(slots_.begin(), slots_.begin() + 4, [](const TSlot& s) { return s.present; });
    if (anyChannel && slots_[ProgramSlot].present) Remove(ProgramSlot);
    if (!anyChannel && !slots_[ProgramSlot].present) {
        slots_[ProgramSlot].present = true;
        Place(ProgramSlot);
    }
    const bool titleChanged = title != title_;
    if (titleChanged) title_.assign(title);
    for (int slot = 0; slot <= ProgramSlot; ++slot) {
        TSlot& s = slots_[slot];
        if (slot < 4 && s.reported) {
            s.reported = false;
        }
        if (!s.present || !(titleChanged || s.toolTipStale)) continue;
        s.toolTipStale = false;
        s.toolTip = slot == ProgramSlot ? ToQ(title_) : ToolTip(slot, s.text, title_, s.alarm);
        SendToolTip(slot);
    }
}

void TTrayIcons::Toggle() {
    if (!window_) return;
    if (window_->isMinimized() || !window_->isVisible())
        ShowWindow();
    else
        window_->showMinimized();
}

void TTrayIcons::ShowWindow() {
    if (!window_) return;
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void TTrayIcons::Quit() {
    if (window_) window_->close();
}

QMenu* TTrayIcons::Menu() {
    // Made on first use: a menu is a window of its own, costly to keep for a
    // right click that may never come.
    if (!menu_) {
        menu_ = std::make_unique<QMenu>();
        connect(menu_->addAction(QStringLiteral("Näytä")), &QAction::triggered, this,
                &TTrayIcons::ShowWindow);
        connect(menu_->addAction(QStringLiteral("Lopeta")), &QAction::triggered, this,
                &TTrayIcons::Quit);
    }
    return menu_.get();
}

bool TTrayIcons::HasIcon(int channel) const {
    return slots_[channel & 3].present;
}

std::string TTrayIcons::IconText(int channel) const {
    return slots_[channel & 3].text;
}

TLook TTrayIcons::IconLook(int channel) const {
    return slots_[channel & 3].look;
}

bool TTrayIcons::ShowMessage(const QString& title, const QString& text, bool critical) {
    for (auto& icon : icons_)
        if (icon && icon->ShowMessage(title, text, critical)) return true;
    return false;
}

QString TTrayIcons::IconToolTip(int channel) const {
    return slots_[channel & 3].toolTip;
}

QIcon TTrayIcons::ChannelIcon(int channel) const {
    return slots_[channel & 3].icon;
}

bool TTrayIcons::HasProgramIcon() const {
    return slots_[ProgramSlot].present;
}

} // namespace Tray
