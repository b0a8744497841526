// The window's seat: what a run says and asks, drawn into the main
// window's controls and boxes over its Shell, and what the run reads of the
// window (the baud box, the loaded package's edits, the caption's mark of
// the production line). Portable: the tests of the link draw it into the
// window in memory.
#pragma once

#include "base/seat.h"
#include "base/shell.h"

namespace mub {

class WindowSeat : public Seat {
public:
    explicit WindowSeat(Shell& shell) : shell_(shell) {}

    void say(const std::string& text) override;
    void sayMore(const std::string& text) override;
    void alert(const std::string& text) override;
    bool ask(const Question& question) override;
    void enable(RunButton button, bool enabled) override;
    void focus(RunButton button) override;
    void showRunning(RunButton command, bool running) override;
    void clearMachine() override;
    void showMachine(MachineField field, const std::string& text) override;
    void beginProgress() override;
    void setProgress(int position) override;
    void fillProgress() override;
    void hideProgress() override;
    void stopClock() override;
    void startClock() override;
    void countUpgrade() override;
    void beep(unsigned frequency, unsigned milliseconds) override;
    int baudIndex() override;
    PackageIdentity package() override;
    bool productionMode() override;

private:
    Shell& shell_;
};

// Whether a window of this caption serves the production line.
bool IsProductionCaption(const std::string& caption);

}  // namespace mub
