// The main window: channel rows, check boxes, the calibration box, the menu and the 100 ms timer.
#pragma once

#include "Measure.h"
#include "Wizard.h"

#include <QMainWindow>
#include <array>
#include <functional>
#include <memory>
#include <string>

class QAction;
class QCheckBox;
class QCloseEvent;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;

namespace Tray {
class TTrayIcons;
}

namespace Unit1 {

/// The font that stands in for the classic 8-point dialog font, at a pixel size.
QFont DialogFont(int pixelSize, bool bold = false);

/// Gives the application Pemla's font and style. Call once after the
/// QApplication exists and before the first window is made.
void PrepareApplication();

/// Sets the application title: the text the desktop shows for the program
/// (the main window's icon name and the tray icon's tooltip). The window's
/// own caption stays "Pemla".
void SetApplicationTitle(std::string_view title);
/// The application title as last set.
QString ApplicationTitle();

/// Shows an error that ended a handler. By default a message box; tests may
/// install their own sink. Passing an empty function restores the default.
void SetErrorSink(std::function<void(const QString&)> sink);
/// Runs a handler's body; an exception it throws is shown through the error
/// sink and goes no further. Returns false when the body threw.
bool RunHandler(const std::function<void()>& body) noexcept;

class TForm1 final : public QMainWindow,
                     public TWizard,
                     private TWizardView,
                     private Measure::TReadoutView {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    /// The window's help file, shown by "Ohje".
    QString HelpFile = QStringLiteral("Pemla.hlp");

    // Controls, named and laid out as designed.
    QFrame* Panel1;
    QLabel* StaticText5;
    QLabel* StaticText6;
    std::array<QCheckBox*, 4> CheckBoxes;
    QCheckBox *CheckBox1, *CheckBox2, *CheckBox3, *CheckBox4;
    QLabel *Kanava1, *Kanava2, *Kanava3, *Kanava4;
    QLineEdit *Temp1, *Temp2, *Temp3, *Temp4;
    QPushButton *Button1, *Button2, *Button3, *Button4;
    QGroupBox* GroupBox1;
    QLabel* Label11;
    QLabel* Memo1; // read-only instructions, wrapped at word boundaries
    QGroupBox* GroupBox2;
    QLineEdit* BEdit1;
    QPushButton *Button5, *Button6, *Button7;
    QTimer* Timer1;
    QMenu* File1;
    QAction* Exit1;
    QAction* Ohje1;
    QWidget* HelpViewer = nullptr; ///< made on the first "Ohje"

    /// Shows the tray icons where the desktop has a tray (or gets one later).
    void ShowTrayIcons();
    /// The tray icons, once shown.
    Tray::TTrayIcons* TrayIcons() const { return tray_.get(); }
    /// On X11 the window's name is the application title while minimized and
    /// "Pemla" while shown.
    void ShowTitleAsName();

    /// True once the window has been restored from its start-up minimized state.
    bool RowsLive() const override { return restoredOnce_; }

    // Handlers, each taking the control that sent the event.
    void Create1();
    void CheckBoxClick(QObject* sender);
    void Button1Click(QObject* sender);
    void TempClick(QObject* sender);
    void OnExit1();
    void Ohje1Click();
    void OnTimer1();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// Close1: saves when Changed; returns false when the save failed.
    bool Close1();

    QPushButton* ButtonByTag(int tag) const;

    // TWizardView
    void SetButtonCaption(int tag, std::string_view caption) override;
    void EnableOtherChannelButtons(int channel, bool enabled) override;
    void ShowMemo(std::string_view text) override;
    void PointArrowAt(int channel) override;
    void ShowGroupBox1(bool visible) override;
    void ShowGroupBox2(bool visible) override;
    void ShowPanel(int channel, bool visible) override;
    void ShowEdit(int channel, bool visible) override;
    void SetEditWritable(int channel, bool writable) override;
    std::string EditText(int channel) const override;
    std::string BEditText() const override;
    void SetBEditText(std::string_view text) override;
    void SelectEditText(int channel) override;

    // TReadoutView
    bool EditBeingTyped(int i) const override;
    void SetPanelCaption(int i, std::string_view text) override;
    void SetEditText(int i, std::string_view text) override;
    void SetChannelText(int i, std::string_view text) override;
    void SetTitle(std::string_view text) override;

    bool restoredOnce_ = false;
    QWidget* pressedEdit_ = nullptr; ///< the edit a left button went down in
    std::unique_ptr<Tray::TTrayIcons> tray_;
};

/// The main window, once created.
extern TForm1* Form1;
/// The channel rows and their temperature edits, index 0 to 3.
extern std::array<QLabel*, 4> Panels;
extern std::array<QLineEdit*, 4> Edits;

} // namespace Unit1
