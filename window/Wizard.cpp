// The calibration wizard: zero offset, first point, then a second point or a typed B constant.
#include "Wizard.h"

#include "JoyInit.h"
#include "Measure.h"

namespace Window {

using JoyInit::KelvinOffset;
using JoyInit::WrapAdd;
using JoyInit::WrapSub;

const std::array<std::string_view, 4> WizardTexts = {
    "Oikosulje anturi ja paina Jatka.\r\n\n\nOhita-napilla otetaan käyttöön vanha viritysarvo",
    "Anturi lämpötilaan 1 (Esim. 25°C). Kirjoita lämpötila ja paina Jatka",
    "Anturi lämpötilaan 2 (esim. 50°C). Kirjoita lämpötila ja paina Jatka\r\n\n"
    "Tai anna B-vakio ja paina OK",
    "",
};

EConvertError::EConvertError(std::string_view text)
    : std::runtime_error("'" + std::string(text) + "' is not a valid integer value") {}

EPortSilent::EPortSilent(int channel)
    : std::runtime_error("Kanavan " + std::to_string(channel + 1) +
                         " peliportti ei vastaa, joten lukemaa ei voi ottaa.\n\n"
                         "Tarkista peliportin kytkentä ja paina Jatka uudelleen, "
                         "tai ohita vaihe Ohita-napilla.") {}

std::int32_t StrToInt(std::string_view text) {
    if (const auto value = JoyInit::ParseInt(text, false)) return *value;
    throw EConvertError(text);
}

void TWizard::ButtonClick(int tag, TWizardView& view) {
    if (Selected < 0 || Selected > 3) {
        if (tag >= 0 && tag <= 3) Start(tag, view);
        return;
    }
    const int s = Selected;
    // Only the calibrated channel's own button continues; another channel's
    // row may be in view through its check box, and its button is inert.
    if (tag >= 0 && tag <= 3 && tag != s) return;
    // "Jatka" takes the window sum: not from a joystick that does not answer.
    if (tag == s && !view.WindowSum(s)) throw EPortSilent(s);

    // Everything typed is read and checked before anything changes, so a
    // text that does not convert leaves the wizard where it was.
    const std::int32_t step = tag == TagPeruuta ? StepCancelled : Step + 1;
    if (step == StepOffsetTaken)
        TakeOffset(tag, view);
    else if (step == StepFirstPointTaken)
        TakeFirstPoint(tag, view);
    else if (step == StepCommitted || step == StepCommitted + 1)
        Commit(tag, view);
    else if (step == StepCancelled)
        Finish(s, view);
    Step = step;
    view.ShowInstructions(WizardTexts[static_cast<std::size_t>(Step % 4)]);
}

void TWizard::TakeOffset(int tag, TWizardView& view) {
    NewCount0 =
        tag == TagOhita ? JoyInit::Kanavat[Selected].Count0 : view.WindowSum(Selected).value_or(0);
    view.SetEditWritable(Selected, true);
    view.ShowEdit(Selected, true);
}

void TWizard::TakeFirstPoint(int tag, TWizardView& view) {
    const JoyInit::TKanava& k = JoyInit::Kanavat[Selected];
    if (tag == TagOhita) {
        NewCount1 = k.Count1;
        NewTemp1 = k.Temp1;
    } else {
        const std::int32_t typed = StrToInt(view.EditText(Selected));
        NewCount1 = WrapSub(view.WindowSum(Selected).value_or(0), NewCount0);
        NewTemp1 = WrapAdd(typed, KelvinOffset);
    }
    view.SetBConstantText(std::to_string(k.BVakio));
    view.ShowBConstantBox(true);
}

void TWizard::Commit(int tag, TWizardView& view) {
    const int s = Selected;
    JoyInit::TKanava next = JoyInit::Kanavat[s];
    next.Count0 = NewCount0;
    next.Count1 = NewCount1;
    next.Temp1 = NewTemp1;
    if (tag == TagOK) {
        next.BVakio = StrToInt(view.BConstantText());
        next.Count2 = 0;
    } else {
        if (tag != TagOhita) {
            next.Temp2 = WrapAdd(StrToInt(view.EditText(s)), KelvinOffset);
            next.Count2 = WrapSub(view.WindowSum(s).value_or(0), next.Count0);
        }
        if (next.Count2 > 0) next.BVakio = ComputeB(next);
    }
    // The new table is saved first and kept only once it is on disk. A save
    // that fails leaves the table as it was, and Changed too: no check-box
    // change made earlier is lost at exit. The user can press again or cancel.
    std::array<JoyInit::TKanava, 4> table = JoyInit::Kanavat;
    table[static_cast<std::size_t>(s)] = next;
    JoyInit::SaveSettings(table);
    JoyInit::Kanavat[static_cast<std::size_t>(s)] = next;
    Finish(s, view);
}

void TWizard::Start(int tag, TWizardView& view) {
    CalButton = tag;
    Selected = tag & 3;
    Step = StepStarted;
    view.SetButtonCaption(CalButton, "Jatka");
    view.EnableOtherChannelButtons(Selected, false);
    view.ShowInstructions(WizardTexts[0]);
    view.PointArrowAt(Selected);
    view.ShowCalibrationBox(true);
    for (int i = 0; i < 4; ++i)
        view.ShowRow(i, i == Selected);
    view.ShowEdit(Selected, false);
    Editing = false;
}

void TWizard::Finish(int channel, TWizardView& view) {
    view.SetButtonCaption(CalButton, "Viritä");
    view.EnableOtherChannelButtons(channel, true);
    view.ShowBConstantBox(false);
    view.ShowCalibrationBox(false);
    for (int i = 0; i < 4; ++i)
        view.ShowRow(i, JoyInit::Kanavat[i].Use);
    view.SetEditWritable(channel, false);
    view.ShowEdit(channel, true);
    Selected = -1;
    Editing = false;
}

void TWizard::TempClick(int channel, TWizardView& view) {
    if (Selected < 0 || Editing) return;
    Editing = true;
    view.SelectEditText(channel);
}

void TWizard::TypedIntoEdit() {
    if (Selected >= 0) Editing = true;
}

} // namespace Window
