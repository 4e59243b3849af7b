// The tray: one icon per channel in use with its temperature drawn in, on whatever tray the desktop
// has.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class QMenu;
class QWidget;

namespace Tray {

/// Each channel's own colour, index 0 to 3. Everything that tells channels
/// apart by colour (tray icons, plots, alarms) uses these.
QColor ChannelColour(int channel);

/// How a channel's digits are shown: plain, or in one of the alarms.
enum class TLook : std::uint8_t { Normal, Low, High, Lost };

/// Which kind of tray carries an icon: none, the StatusNotifierItem hosts, or XEmbed.
enum class TKind : std::uint8_t { None, StatusNotifier, XEmbed };

/// The background of an alarm's look: blue for low, red for high, grey for a
/// lost probe; none of them is a channel's colour. Invalid for Normal.
QColor AlarmColour(TLook look);

/// Draws a channel's text (up to four characters: "25", "-5", "1000", "???",
/// "---") as a size × size icon: bold digits in the channel's colour with a
/// dark outline, as tall as the icon allows and inside a margin, on a
/// transparent background, or for an alarm on a rounded square of the
/// alarm's colour that fills the icon. Drawn for the size asked, never scaled.
QImage DrawIcon(QStringView text, int channel, int size, TLook look = TLook::Normal);

/// An icon that draws text for the channel at whatever size it is asked for.
QIcon DigitsIcon(const QString& text, int channel, TLook look = TLook::Normal);

/// The sizes sent to hosts that take pixmaps rather than drawing on demand.
inline constexpr std::array<int, 6> IconSizes{16, 22, 24, 32, 48, 64};

/// "Kanava 2: 25 °C" (or "Kanava 2: ???"), with ", " and the alarm where one is
/// given ("Kanava 2: 31 °C, yläraja 30 °C"), then the application title on a
/// line of its own.
QString ToolTip(int channel, std::string_view text, std::string_view title,
                std::string_view alarm = {});

namespace detail {
class TSniWatcher;
class TTrayIcon;
/// How the tray whose watcher runs a command line treats the items it is given.
struct THostHabits {
    /// It places each new item before those it has: the items register from
    /// the last channel to the first.
    bool newestFirst = false;
    /// It may drop an item registered by a well-known name (it watches that
    /// name and a late answer clears the item's properties): the items
    /// register by their connections' unique names.
    bool byUniqueName = false;
};
/// The habits of the tray whose watcher runs this command line (NUL-separated,
/// as /proc/PID/cmdline).
THostHabits HostHabits(std::string_view commandLine);
} // namespace detail

/// The tray icons of the running program. Where a StatusNotifierItem watcher
/// is on the session bus (Plasma, Xfce, LXQt, MATE, GNOME's AppIndicator
/// extension) each icon is an item of our own on the bus; otherwise, on X11,
/// an XEmbed tray icon (tint2, trayer). A watcher or tray that appears later
/// gets the icons within a few seconds; when the watcher leaves, the icons
/// go to an XEmbed tray on X11. Where there is neither, nothing shows.
class TTrayIcons final : public QObject {
    Q_OBJECT
public:
    /// window: what a click shows or minimizes, and what "Lopeta" closes.
    /// programIcon: shown before the first readout and when no channel is in use.
    TTrayIcons(QWidget* window, QIcon programIcon, const std::array<bool, 4>& channelsInUse);
    ~TTrayIcons() override;

    /// The readout's text of channel i in use ("25", " -5", "???", "---";
    /// padding is ignored), its look and the alarm its tooltip names ("" for
    /// none). Redraws the icon only when the text or the look changed.
    void SetChannelText(int channel, std::string_view text, TLook look = TLook::Normal,
                        std::string_view alarm = {});
    /// Ends one readout: channels not given a text since the last call lose
    /// their icons, tooltips take the new application title.
    void EndReadout(std::string_view title);

    /// Shows a message beside the tray where the tray can (an XEmbed tray:
    /// Qt's balloon, which closes by itself); returns false where it cannot.
    bool ShowMessage(const QString& title, const QString& text, bool critical);

    /// Left click: shows and raises the window when it is minimized or
    /// hidden, minimizes it when it is shown.
    void Toggle();
    /// "Näytä": shows and raises the window.
    void ShowWindow();
    /// "Lopeta": closes the window, as File, Exit does.
    void Quit();

    /// Which kind of tray carries the icons now (for tests and diagnostics).
    TKind Kind() const { return kind_; }
    /// The channel's icon is shown, with this text ("" before the first readout).
    bool HasIcon(int channel) const;
    std::string IconText(int channel) const;
    TLook IconLook(int channel) const;
    QString IconToolTip(int channel) const;
    /// The icon as last sent; a new icon is made only when the text changes.
    QIcon ChannelIcon(int channel) const;
    /// The one program icon shown while no channel is in use.
    bool HasProgramIcon() const;
    /// The context menu: "Näytä", "Lopeta".
    QMenu* Menu();

private:
    struct TSlot {
        bool present = false;  ///< the channel is in use: its icon exists
        bool reported = false; ///< the channel had a text in this readout
        bool hasText = false;  ///< a readout has drawn it (else: the program icon)
        std::string text;      ///< trimmed text drawn
        TLook look = TLook::Normal;
        std::string alarm; ///< named by the tooltip
        bool toolTipStale = false;
        QString toolTip;
        QIcon icon;
        // The icon before: a value that flickers between two readings is
        // drawn once for each, not at every change.
        std::string previousText;
        TLook previousLook = TLook::Normal;
        QIcon previousIcon;
    };
    static constexpr int ProgramSlot = 4;

    void UseStatusNotifier();
    void UseXEmbed();
    void Place(int slot);
    void Remove(int slot);
    void SendIcon(int slot);
    void SendToolTip(int slot);

    QWidget* window_;
    QIcon programIcon_;
    std::unique_ptr<QMenu> menu_;
    std::array<TSlot, 5> slots_;
    std::string title_ = "Pemla";
    TKind kind_ = TKind::None;
    std::unique_ptr<detail::TSniWatcher> watcher_;
    std::array<std::unique_ptr<detail::TTrayIcon>, 5> icons_; ///< by slot, while shown
};

} // namespace Tray
