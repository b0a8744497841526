// The commands of the UI driver: it attaches to one top-level window of
// another process (find) and then reads and presses that window's controls
// as an operator would, and finds, reads and answers the message boxes and
// the open-file dialog that the window's process shows.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/handles_win.h"

namespace uidriver {

struct Result {
    bool ok;
    std::vector<std::string> fields;
};

class Driver {
public:
    // One command: its name and its arguments, unescaped, UTF-8.
    Result run(const std::vector<std::string>& command);
    bool quitting() const { return quitting_; }

    struct Command;

private:
    using Args = std::vector<std::string>;

    Result find(const Args& a);
    Result click(const Args& a);
    Result menu(const Args& a);
    Result close(const Args& a);
    Result minimize(const Args& a);
    Result restore(const Args& a);
    Result text(const Args& a);
    Result enabled(const Args& a);
    Result visible(const Args& a);
    Result focus(const Args& a);
    Result progress(const Args& a);
    Result status(const Args& a);
    Result statusParts(const Args& a);
    Result combo(const Args& a);
    Result comboItems(const Args& a);
    Result caption(const Args& a);
    Result controls(const Args& a);
    Result style(const Args& a);
    Result iconic(const Args& a);
    Result foreground(const Args& a);
    Result exists(const Args& a);
    Result rect(const Args& a);
    Result waitText(const Args& a);
    Result waitContains(const Args& a);
    Result msgBox(const Args& a);
    Result msgButtons(const Args& a);
    Result answer(const Args& a);
    Result openDialog(const Args& a);
    Result openFile(const Args& a);
    Result openCancel(const Args& a);
    Result waitExit(const Args& a);
    Result resources(const Args& a);
    Result windows(const Args& a);
    Result key(const Args& a);
    Result sleep(const Args& a);
    Result quit(const Args& a);

    // Lookups: nullptr or false, with the reason in *why. Control "0" is
    // the current window itself.
    HWND current(std::string* why);
    HWND control(const std::string& id, std::string* why);
    bool textOf(HWND hwnd, std::wstring* text, std::string* why);
    Result waitFor(const Args& a, bool whole);
    Result sysCommand(WPARAM command);
    Result press(HWND dialog, int button, const std::string& name);

    HWND window_ = nullptr;
    DWORD pid_ = 0;
    mub::ScopedHandle process_;
    HWND box_ = nullptr;
    HWND openDialog_ = nullptr;
    bool quitting_ = false;

    static const Command kCommands[];
};

}  // namespace uidriver
