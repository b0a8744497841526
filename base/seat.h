// The run's seat: what the link's procedures say to the operator and ask
// of them, and what they read of the front end that they serve. Every
// operation is a value, never a control or a text to be matched: the
// window's seat (app/window_seat.h) draws them into its controls and boxes,
// the console program's answers the questions from its options.
#pragma once

#include <string>

namespace mub {

// The loaded package's identity, as the machine is told it and as it is
// checked against the machine's.
struct PackageIdentity {
    std::string model;
    std::string hardwareVersion;
    std::string softwareVersion;
};

// The two questions of the package's check: the machine runs the
// package's version already, or a newer one.
struct Question {
    enum class Kind { SAME_VERSION, OLDER_VERSION };
    Kind kind;
    std::string machineVersion;
    std::string packageVersion;
};

// The parts of the front end that a run's state enables: the port's
// choice, the rate's, and the two commands.
enum class RunButton { OPEN, BAUD, DETECT, UPGRADE };
// The machine's identity, one part at a time, as it is read.
enum class MachineField { MODEL, HARDWARE, SOFTWARE };

class Seat {
public:
    virtual ~Seat() = default;

    // The message area: a text that replaces what it says, and one that
    // follows it. Code page 936 bytes.
    virtual void say(const std::string& text) = 0;
    virtual void sayMore(const std::string& text) = 0;
    // A failure the operator must acknowledge.
    virtual void alert(const std::string& text) = 0;
    // The operator's 是 (true) or 否.
    virtual bool ask(const Question& question) = 0;

    // The run's state: which parts may be used, where the input goes, and
    // whether a command runs (its button then stops it).
    virtual void enable(RunButton button, bool enabled) = 0;
    virtual void focus(RunButton button) = 0;
    virtual void showRunning(RunButton command, bool running) = 0;

    // The machine's identity: all parts emptied, and one part as read.
    virtual void clearMachine() = 0;
    virtual void showMachine(MachineField field, const std::string& text) = 0;

    // The transfer's progress: shown from 0, at a position of 0 to 100
    // with its percentage, the position alone at the end, and hidden.
    virtual void beginProgress() = 0;
    virtual void setProgress(int position) = 0;
    virtual void fillProgress() = 0;
    virtual void hideProgress() = 0;
    // The clock of the idle front end: it stops (and shows nothing) while
    // a transfer runs.
    virtual void stopClock() = 0;
    virtual void startClock() = 0;
    // One more machine upgraded.
    virtual void countUpgrade() = 0;
    virtual void beep(unsigned frequency, unsigned milliseconds) = 0;

    // What the front end gives the run: the index of the line's rate in the
    // baud list (-1 when none is chosen), the loaded package's identity,
    // and whether it serves the production line (which upgrades every
    // machine whose hardware matches).
    virtual int baudIndex() = 0;
    virtual PackageIdentity package() = 0;
    virtual bool productionMode() = 0;
};

}  // namespace mub
