// The tray icons of the running program: one per channel in use, or the program's own, on
// StatusNotifierItems where a watcher is on the bus and XEmbed otherwise.
#include "Tray.h"

#include "Activation.h"
#include "Alarms.h"
#include "SniTypes.h"
#include "SniWatcher.h"
#include "TrayIcon.h"
#include "Utf8.h"
#include "WindowNames.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QWidget>
#include <algorithm>
#include <charconv>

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

namespace {

/// "Kanava 2: −5 °C, alaraja −4 °C": the channel, its value as people read
/// it, and the alarm.
std::string ChannelLine(int channel, std::string_view text, std::string_view alarm) {
    const std::string_view shown = Trimmed(text);
    std::string line = "Kanava " + std::to_string(channel + 1);
    if (!shown.empty()) {
        line.append(": ");
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(shown.data(), shown.data() + shown.size(), value);
        if (IsNumber(shown) && ec == std::errc() && end == shown.data() + shown.size())
            line.append(Alarms::ReadableDegrees(value));
        else
            line.append(shown);
    }
    if (!alarm.empty()) line.append(", ").append(alarm);
    return line;
}

} // namespace

QString ToolTip(int channel, std::string_view text, std::string_view title,
                std::string_view alarm) {
    // Put together in UTF-8 and converted once: every icon's tooltip changes
    // with the title.
    std::string tip = ChannelLine(channel, text, alarm);
    tip.append(1, '\n').append(Desktop::CompactTitle(title));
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
        slots_[slot].toolTip =
            slot == ProgramSlot ? ToQ(Desktop::CompactTitle(title_)) : ToolTip(slot, {}, title_);
    }

    watcher_ = std::make_unique<detail::TSniWatcher>();
    // A new watcher (a panel started or restarted) knows none of the items.
    connect(watcher_.get(), &detail::TSniWatcher::Appeared, this, &TTrayIcons::UseStatusNotifier);
    // A panel that quits, or a session bus that ends, takes the items with it;
    // an XEmbed tray (another panel, or the same one's) may still be there, and
    // with no watcher at the start the icons are XEmbed's too: Qt embeds them as
    // soon as a tray is there, also later. Elsewhere the items leave the bus
    // until a watcher comes, which then gets them one at a time, in order.
    connect(watcher_.get(), &detail::TSniWatcher::Vanished, this, [this] {
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            UseXEmbed();
        else
            HideAll();
    });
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

void TTrayIcons::HideAll() {
    kind_ = TKind::None;
    for (auto& icon : icons_)
        if (icon) icon->Show(TKind::None);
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
        // Before the click it belongs to, which is queued.
        connect(icon.get(), &detail::TTrayIcon::ActivationToken, this,
                [this](const QString& token) { activationToken_ = token; });
    }
    SendIcon(slot);
    SendToolTip(slot);
    icon->SetMenuLines(menuLines_);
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
    icons_[slot]->SetAttention(s.look != TLook::Normal);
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
        linesStale_ = true;
    }
    const bool added = !s.present;
    if (!added && s.hasText && s.text == shown && s.look == look) return;
    linesStale_ = true;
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
        if (slots_[i].present && !slots_[i].reported) {
            Remove(i);
            linesStale_ = true;
        }
    }
    if (linesStale_) {
        linesStale_ = false;
        QStringList lines;
        for (int i = 0; i < 4; ++i)
            if (slots_[i].present && slots_[i].hasText)
                lines.append(ToQ(ChannelLine(i, slots_[i].text, slots_[i].alarm)));
        if (lines != menuLines_) {
            menuLines_ = lines;
            for (auto& icon : icons_)
                if (icon) icon->SetMenuLines(menuLines_);
            if (menu_) FillMenuLines();
        }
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
        s.toolTip = slot == ProgramSlot ? ToQ(Desktop::CompactTitle(title_))
                                        : ToolTip(slot, s.text, title_, s.alarm);
        SendToolTip(slot);
    }
}

void TTrayIcons::Toggle() {
    if (!window_) return;
    if (!Desktop::InFront(*window_))
        ShowWindow();
    else
        window_->showMinimized();
    activationToken_.clear();
}

void TTrayIcons::ShowWindow() {
    if (!window_) return;
    Desktop::BringForward(*window_, activationToken_);
    activationToken_.clear();
}

void TTrayIcons::Quit() {
    if (window_) window_->close();
}

QMenu* TTrayIcons::Menu() {
    // Made on first use: a menu is a window of its own, costly to keep for a
    // right click that may never come.
    if (!menu_) {
        menu_ = std::make_unique<QMenu>();
        showAction_ = menu_->addAction(QStringLiteral("Näytä"));
        connect(showAction_, &QAction::triggered, this, &TTrayIcons::ShowWindow);
        connect(menu_->addAction(QStringLiteral("Lopeta")), &QAction::triggered, this,
                &TTrayIcons::Quit);
        FillMenuLines();
    }
    return menu_.get();
}

void TTrayIcons::FillMenuLines() {
    // The values above "Näytä", then a separator: all of them made anew, a
    // few times a minute at most.
    for (QAction* action : menu_->actions()) {
        if (action == showAction_) break;
        menu_->removeAction(action);
        delete action;
    }
    for (const QString& line : menuLines_) {
        auto* action = new QAction(line, menu_.get());
        action->setEnabled(false);
        menu_->insertAction(showAction_, action);
    }
    if (!menuLines_.isEmpty()) menu_->insertSeparator(showAction_);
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
