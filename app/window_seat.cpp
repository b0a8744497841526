#include "app/window_seat.h"

#include "base/resource_ids.h"
#include "link/link_texts.h"
#include "link/number_text.h"

namespace mub {
namespace {

int ButtonControl(RunButton button) {
    switch (button) {
    case RunButton::OPEN: return IDC_OPEN;
    case RunButton::BAUD: return IDC_BAUD;
    case RunButton::DETECT: return IDC_DETECT;
    case RunButton::UPGRADE: break;
    }
    return IDC_UPGRADE;
}

int MachineControl(MachineField field) {
    switch (field) {
    case MachineField::MODEL: return IDC_MACHINE_MODEL;
    case MachineField::HARDWARE: return IDC_MACHINE_HARDWARE;
    case MachineField::SOFTWARE: break;
    }
    return IDC_MACHINE_SOFTWARE;
}

}  // namespace

bool IsProductionCaption(const std::string& caption) {
    const std::string end = kProductionTitleEnd;
    return caption.size() >= end.size() &&
           caption.compare(caption.size() - end.size(), end.size(), end) == 0;
}

void WindowSeat::say(const std::string& text) { shell_.setText(IDC_MESSAGE_LOG, text); }

void WindowSeat::sayMore(const std::string& text) { shell_.append(IDC_MESSAGE_LOG, text); }

void WindowSeat::alert(const std::string& text) {
    shell_.messageBox(text, shell_.caption(), MB_STYLE_ERROR);
}

bool WindowSeat::ask(const Question& question) {
    const char* text =
        question.kind == Question::Kind::SAME_VERSION ? kAskSameVersion : kAskOlderVersion;
    return shell_.messageBox(text, shell_.caption(), MB_STYLE_QUESTION) == MB_ANSWER_YES;
}

void WindowSeat::enable(RunButton button, bool enabled) {
    shell_.enable(ButtonControl(button), enabled);
}

void WindowSeat::focus(RunButton button) { shell_.focus(ButtonControl(button)); }

void WindowSeat::showRunning(RunButton command, bool running) {
    const char* caption = command == RunButton::DETECT ? kCaptionDetect : kCaptionUpgrade;
    shell_.setText(ButtonControl(command), running ? kCaptionStop : caption);
}

void WindowSeat::clearMachine() {
    for (int control : {IDC_MACHINE_MODEL, IDC_MACHINE_HARDWARE, IDC_MACHINE_SOFTWARE})
        shell_.setText(control, std::string());
}

void WindowSeat::showMachine(MachineField field, const std::string& text) {
    const int control = MachineControl(field);
    shell_.setText(control, text);
    shell_.caretToEnd(control);
}

void WindowSeat::beginProgress() {
    shell_.setProgress(0);
    shell_.show(IDC_PROGRESS, true);
    shell_.show(IDC_PERCENT, true);
    // The first percentage has no sign; every later one has.
    shell_.setText(IDC_PERCENT, std::to_string(shell_.progress()));
}

void WindowSeat::setProgress(int position) {
    shell_.setProgress(position);
    shell_.setText(IDC_PERCENT, std::to_string(shell_.progress()) + "%");
}

void WindowSeat::fillProgress() { shell_.setProgress(100); }

void WindowSeat::hideProgress() {
    shell_.show(IDC_PROGRESS, false);
    shell_.show(IDC_PERCENT, false);
}

void WindowSeat::stopClock() {
    shell_.stopClock();
    shell_.setStatusText(1, std::string());
}

void WindowSeat::startClock() { shell_.startClock(); }

void WindowSeat::countUpgrade() {
    shell_.setText(IDC_COUNT, NextCountText(shell_.text(IDC_COUNT)));
}

void WindowSeat::beep(unsigned frequency, unsigned milliseconds) {
    shell_.beep(frequency, milliseconds);
}

int WindowSeat::baudIndex() { return shell_.selectedBaudIndex(); }

PackageIdentity WindowSeat::package() {
    return {shell_.text(IDC_PACKAGE_MODEL), shell_.text(IDC_PACKAGE_HARDWARE),
            shell_.text(IDC_PACKAGE_SOFTWARE)};
}

bool WindowSeat::productionMode() { return IsProductionCaption(shell_.caption()); }

}  // namespace mub
