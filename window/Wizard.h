// The calibration wizard's steps, in plain code that drives the window through a small view.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Window {

/// Button Tags: 0 to 3 the channels' "Viritä" buttons, then these.
inline constexpr int TagOK = 4;
inline constexpr int TagOhita = 5;
inline constexpr int TagPeruuta = 6;

/// The memo's instructions for each step; index 3 is empty.
extern const std::array<std::string_view, 4> WizardTexts;

/// A typed text that is not an integer; what() is "'<text>' is not a valid
/// integer value".
class EConvertError : public std::runtime_error {
public:
    explicit EConvertError(std::string_view text);
};

/// "Jatka" pressed while the channel's game port does not answer: the window
/// sum it would take is stale or empty.
class EPortSilent : public std::runtime_error {
public:
    explicit EPortSilent(int channel);
};

/// Reads a typed number: leading spaces, an optional sign and decimal
/// digits, or "$" and hex digits. Throws EConvertError otherwise.
std::int32_t StrToInt(std::string_view text);

/// What the wizard changes in the window.
class TWizardView {
public:
    virtual ~TWizardView() = default;
    virtual void SetButtonCaption(int tag, std::string_view caption) = 0;
    /// Enables or disables the "Viritä" buttons of every channel but one.
    virtual void EnableOtherChannelButtons(int channel, bool enabled) = 0;
    virtual void ShowInstructions(std::string_view text) = 0;
    virtual void PointArrowAt(int channel) = 0;
    virtual void ShowCalibrationBox(bool visible) = 0;
    virtual void ShowBConstantBox(bool visible) = 0;
    virtual void ShowRow(int channel, bool visible) = 0;
    virtual void ShowEdit(int channel, bool visible) = 0;
    /// Writable on a white background, or read-only on the button face.
    virtual void SetEditWritable(int channel, bool writable) = 0;
    virtual std::string EditText(int channel) const = 0;
    virtual std::string BConstantText() const = 0;
    virtual void SetBConstantText(std::string_view text) = 0;
    /// Channel i's window sum now, as the calibration takes it; empty where its joystick
    /// does not answer.
    virtual std::optional<std::int32_t> WindowSum(int channel) const = 0;
    /// Selects the edit's text from position 0 for up to 5 characters.
    virtual void SelectEditText(int channel) = 0;
};

/// Where a calibration stands. The numbers are the step counter's: the memo
/// shows WizardTexts[Step % 4] after each press.
enum TStep : std::int32_t {
    StepStarted = 0,         ///< waiting for the zero offset
    StepOffsetTaken = 1,     ///< waiting for the first point
    StepFirstPointTaken = 2, ///< waiting for the second point or a typed B
    StepCommitted = 3,       ///< saved; the wizard is idle again
    StepCancelled = 5,       ///< "Peruuta"; the wizard is idle again
};

/// The wizard's state, as held by the main window.
struct TWizard {
    std::int32_t Selected = -1; ///< channel under calibration, -1 when none
    std::int32_t Step = StepStarted;
    int CalButton = -1; ///< Tag of the "Viritä" button that started the calibration
    std::int32_t NewCount0 = 0;
    std::int32_t NewCount1 = 0;
    std::int32_t NewTemp1 = 0;
    bool Editing = false;

    /// A click on the button with this Tag. Throws EConvertError for a typed
    /// text that does not convert, EPortSilent for "Jatka" while the channel's
    /// joystick fails, and JoyInit::EIniFileException when the commit cannot
    /// be saved; in each case the wizard, the channel table and the file are
    /// as they were before the click.
    void ButtonClick(int tag, TWizardView& view);

    /// A click into channel's temperature edit.
    void TempClick(int channel, TWizardView& view);
    /// The user changed the edit's text (typing, pasting): from now on the
    /// readout leaves it alone, as after a click, but nothing is selected.
    void TypedIntoEdit();

private:
    void Start(int tag, TWizardView& view);
    void TakeOffset(int tag, TWizardView& view);
    void TakeFirstPoint(int tag, TWizardView& view);
    void Commit(int tag, TWizardView& view);
    void Finish(int channel, TWizardView& view);
};

} // namespace Window
