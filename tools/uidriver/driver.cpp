#include "tools/uidriver/driver.h"

#include <commdlg.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>

#include "tools/uidriver/process_usage.h"
#include "tools/uidriver/protocol.h"
#include "tools/uidriver/remote.h"

namespace uidriver {

struct Driver::Command {
    const char* name;
    size_t minArgs;
    size_t maxArgs;
    Result (Driver::*run)(const Args&);
    const char* usage;
};

const Driver::Command Driver::kCommands[] = {
    {"find", 1, 3, &Driver::find, "find CAPTION [TIMEOUT_MS] [hidden]"},
    {"click", 1, 1, &Driver::click, "click ID"},
    {"menu", 1, 1, &Driver::menu, "menu ID"},
    {"close", 0, 0, &Driver::close, "close"},
    {"minimize", 0, 0, &Driver::minimize, "minimize"},
    {"restore", 0, 0, &Driver::restore, "restore"},
    {"text", 1, 1, &Driver::text, "text ID"},
    {"enabled", 1, 1, &Driver::enabled, "enabled ID"},
    {"visible", 1, 1, &Driver::visible, "visible ID"},
    {"focus", 0, 0, &Driver::focus, "focus"},
    {"progress", 1, 1, &Driver::progress, "progress ID"},
    {"status", 2, 2, &Driver::status, "status ID PART"},
    {"statusparts", 1, 1, &Driver::statusParts, "statusparts ID"},
    {"combo", 1, 1, &Driver::combo, "combo ID"},
    {"comboitems", 1, 1, &Driver::comboItems, "comboitems ID"},
    {"caption", 0, 0, &Driver::caption, "caption"},
    {"controls", 0, 0, &Driver::controls, "controls"},
    {"style", 1, 1, &Driver::style, "style ID"},
    {"iconic", 0, 0, &Driver::iconic, "iconic"},
    {"foreground", 0, 0, &Driver::foreground, "foreground"},
    {"exists", 0, 0, &Driver::exists, "exists"},
    {"rect", 0, 1, &Driver::rect, "rect [ID]"},
    {"waittext", 2, 3, &Driver::waitText, "waittext ID TEXT [TIMEOUT_MS]"},
    {"waitcontains", 2, 3, &Driver::waitContains, "waitcontains ID TEXT [TIMEOUT_MS]"},
    {"msgbox", 0, 1, &Driver::msgBox, "msgbox [TIMEOUT_MS]"},
    {"msgbuttons", 0, 0, &Driver::msgButtons, "msgbuttons"},
    {"answer", 1, 1, &Driver::answer, "answer ok|yes|no|cancel|ID"},
    {"opendialog", 0, 2, &Driver::openDialog, "opendialog [TIMEOUT_MS [TITLE]]"},
    {"openfile", 1, 1, &Driver::openFile, "openfile PATH"},
    {"opencancel", 0, 0, &Driver::openCancel, "opencancel"},
    {"waitexit", 0, 1, &Driver::waitExit, "waitexit [TIMEOUT_MS]"},
    {"resources", 0, 1, &Driver::resources, "resources [PID]"},
    {"windows", 0, 1, &Driver::windows, "windows [CAPTION]"},
    {"key", 1, 4, &Driver::key, "key VK [VK...]"},
    {"sleep", 1, 1, &Driver::sleep, "sleep MS"},
    {"quit", 0, 0, &Driver::quit, "quit"},
};

namespace {

// Generous: a wait ends as soon as its object is there, and the first start
// of a program in a fresh Wine prefix takes several seconds.
constexpr DWORD kFindMs = 20000;
constexpr DWORD kWaitMs = 10000;
constexpr DWORD kExitMs = 20000;
const wchar_t kOpenDialogTitle[] = L"打开文件";

Result Ok(std::vector<std::string> fields = {}) { return Result{true, std::move(fields)}; }

Result Err(const std::string& why, std::vector<std::string> more = {}) {
    more.insert(more.begin(), why);
    return Result{false, std::move(more)};
}

std::string Handle(HWND hwnd) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx",
                  static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(hwnd)));
    return text;
}

std::string Utf8(const std::wstring& wide) { return WideToUtf8(wide); }

std::wstring Wide(const std::string& utf8) {
    std::wstring wide;
    Utf8ToWide(utf8, &wide);  // run() has already rejected invalid UTF-8
    return wide;
}

bool Number(const std::string& text, long long* value, std::string* why) {
    if (ParseNumber(text, value)) return true;
    *why = "not a number: " + text;
    return false;
}

// The optional time-out argument at a[index].
bool Timeout(const std::vector<std::string>& a, size_t index, DWORD fallback, DWORD* ms,
             std::string* why) {
    *ms = fallback;
    if (a.size() <= index) return true;
    long long v = 0;
    if (!Number(a[index], &v, why)) return false;
    if (v < 0 || v > 0x7FFFFFFF) {
        *why = "bad time-out: " + a[index];
        return false;
    }
    *ms = static_cast<DWORD>(v);
    return true;
}

bool ProcessEnded(HANDLE process) {
    return process && WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// Waits for a visible top-level window of the target process that matches;
// nullptr with the reason in *why when the time is up or the process ends.
template <class Match>
HWND WaitForProcessWindow(DWORD pid, HANDLE process, DWORD ms, Match match, std::string* why) {
    HWND found = nullptr;
    bool ended = false;
    PollUntil(ms, [&] {
        for (HWND w : TopLevelWindows()) {
            if (ProcessOf(w) == pid && IsWindowVisible(w) && match(w)) {
                found = w;
                return true;
            }
        }
        return ended = ProcessEnded(process);
    });
    if (!found) *why = ended ? "process ended" : "timeout";
    return found;
}

bool ComboItem(HWND combo, int index, std::wstring* text, LRESULT* data) {
    LRESULT length = 0;
    if (!Ask(combo, CB_GETLBTEXTLEN, index, 0, &length) || length < 0) return false;
    // Sent as ANSI across processes the item comes back as UTF-16 bytes;
    // the Unicode message is copied faithfully.
    std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
    LRESULT copied = 0;
    if (!Ask(combo, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(&buffer[0]), &copied) ||
        copied < 0)
        return false;
    buffer.resize(static_cast<size_t>(copied) < buffer.size() ? copied : length);
    *text = buffer;
    return Ask(combo, CB_GETITEMDATA, index, 0, data);
}

}  // namespace

Result Driver::run(const std::vector<std::string>& command) {
    if (command.empty()) return Err("empty command");
    for (const std::string& field : command) {
        std::wstring unused;
        if (!Utf8ToWide(field, &unused)) return Err("invalid UTF-8");
    }
    for (const Command& c : kCommands) {
        if (command[0] != c.name) continue;
        size_t args = command.size() - 1;
        if (args < c.minArgs || args > c.maxArgs) return Err(std::string("usage: ") + c.usage);
        return (this->*c.run)(command);
    }
    return Err("unknown command: " + command[0]);
}

HWND Driver::current(std::string* why) {
    if (!window_) {
        *why = "no window";
        return nullptr;
    }
    if (!IsWindow(window_)) {
        *why = "window gone";
        return nullptr;
    }
    return window_;
}

HWND Driver::control(const std::string& id, std::string* why) {
    if (!current(why)) return nullptr;
    long long number = 0;
    if (!Number(id, &number, why)) return nullptr;
    if (number == 0) return window_;
    HWND c = GetDlgItem(window_, static_cast<int>(number));
    if (!c) *why = "no control " + id;
    return c;
}

bool Driver::textOf(HWND hwnd, std::wstring* text, std::string* why) {
    if (ControlText(hwnd, text)) return true;
    *why = "no answer";
    return false;
}

Result Driver::find(const Args& a) {
    std::wstring want = Wide(a[1]);
    DWORD ms = 0;
    std::string why;
    if (!Timeout(a, 2, kFindMs, &ms, &why)) return Err(why);
    bool hidden = a.size() > 3;
    if (hidden && a[3] != "hidden") return Err("usage: find CAPTION [TIMEOUT_MS] [hidden]");
    // A message box of the program carries the main window's caption as
    // its title; it never counts as the window.
    HWND found = nullptr;
    bool seen = PollUntil(ms, [&] {
        for (HWND w : TopLevelWindows()) {
            if (Caption(w) == want && (hidden || IsWindowVisible(w)) && !IsMessageBox(w)) {
                found = w;
                return true;
            }
        }
        return false;
    });
    if (!seen) return Err("timeout");
    if (found != window_ || ProcessOf(found) != pid_) {
        window_ = found;
        pid_ = ProcessOf(found);
        process_.reset(OpenProcess(SYNCHRONIZE | kUsageAccess | PROCESS_VM_OPERATION |
                                       PROCESS_VM_WRITE,
                                   FALSE, pid_));
        box_ = nullptr;
        openDialog_ = nullptr;
    }
    return Ok({Handle(found), std::to_string(pid_)});
}

Result Driver::click(const Args& a) {
    std::string why;
    HWND c = control(a[1], &why);
    if (!c) return Err(why);
    // BM_CLICK presses a disabled button too; an operator could not.
    if (!ReachableByClick(c)) return Err("disabled");
    if (!IsWindowVisible(c)) return Err("hidden");
    // Posted: the handler may run a long command or a modal box.
    if (!PostMessageW(c, BM_CLICK, 0, 0)) return Err("post failed");
    return Ok();
}

Result Driver::menu(const Args& a) {
    std::string why;
    HWND w = current(&why);
    if (!w) return Err(why);
    long long id = 0;
    if (!Number(a[1], &id, &why)) return Err(why);
    if (!IsWindowEnabled(w)) return Err("disabled");
    // A foreign menu cannot be read, but its commands arrive as WM_COMMAND
    // with notification code 0 like the menu's own.
    if (!PostMessageW(w, WM_COMMAND, MAKEWPARAM(id, 0), 0)) return Err("post failed");
    return Ok();
}

Result Driver::close(const Args&) {
    std::string why;
    HWND w = current(&why);
    if (!w) return Err(why);
    if (!PostMessageW(w, WM_CLOSE, 0, 0)) return Err("post failed");
    return Ok();
}

Result Driver::sysCommand(WPARAM command) {
    std::string why;
    HWND w = current(&why);
    if (!w) return Err(why);
    // What the caption's buttons send. Sent, not posted: Wine's dialog loop
    // drops a posted one.
    if (!Ask(w, WM_SYSCOMMAND, command, 0, nullptr)) return Err("no answer");
    return Ok();
}

Result Driver::minimize(const Args&) { return sysCommand(SC_MINIMIZE); }
Result Driver::restore(const Args&) { return sysCommand(SC_RESTORE); }

Result Driver::text(const Args& a) {
    std::string why;
    HWND c = control(a[1], &why);
    std::wstring t;
    if (!c || !textOf(c, &t, &why)) return Err(why);
    return Ok({Utf8(t)});
}

Result Driver::enabled(const Args& a) {
    std::string why;
    HWND c = control(a[1], &why);
    if (!c) return Err(why);
    return Ok({IsWindowEnabled(c) ? "1" : "0"});
}

Result Driver::visible(const Args& a) {
    std::string why;
    HWND c = control(a[1], &why);
    if (!c) return Err(why);
    return Ok({IsWindowVisible(c) ? "1" : "0"});
}

Result Driver::focus(const Args&) {
    std::string why;
    HWND w = current(&why);
    if (!w) return Err(why);
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &info)) return Err("no thread");
    HWND f = info.hwndFocus;
    if (!f) return Err("no focus");
    // The inner edit of a combo box counts as the combo box.
    HWND child = f;
    while (child && child != w && GetAncestor(child, GA_PARENT) != w)
        child = (GetWindowLongW(child, GWL_STYLE) & WS_CHILD) ? GetAncestor(child, GA_PARENT)
                                                             : nullptr;
    if (!child) return Err("focus elsewhere", {Handle(f), Utf8(Caption(GetAncestor(f, GA_ROOT)))});
    return Ok({std::to_string(child == w ? 0 : GetDlgCtrlID(child))});
}

Result Driver::progress(const Args& a) {
    std::string why;
    HWND c = control(a[1], &why);
    if (!c) return Err(why);
    LRESULT pos = 0, low = 0, high = 0;
    if (!Ask(c, PBM_GETPOS, 0, 0, &pos) || !Ask(c, PBM_GETRANGE, TRUE, 0, &low) ||
        !Ask(c, PBM_GETRANGE, FALSE, 0, &high))
        return Err("no answer");
    return Ok({std::to_string(pos), std::to_string(low), std::to_string(high)});
}

Result Driver::statusParts(const Args& a) {
    std::string why;
    HWND bar = control(a[1], &why);
    if (!bar) return Err(why);
    constexpr int kMaxParts = 256;
    RemoteBuffer edges(process_.get(), kMaxParts * sizeof(int));
    LRESULT count = 0;
    if (!edges.valid() || !edges.clear()) return Err("no access to the process");
    if (!Ask(bar, SB_GETPARTS, kMaxParts, edges.address(), &count)) return Err("no answer");
    if (count < 0 || count > kMaxParts) return Err("bad part count");
    std::vector<int> right(count);
    if (count > 0 && !edges.read(right.data(), count * sizeof(int))) return Err("read failed");
    std::vector<std::string> fields{std::to_string(count)};
    for (int edge : right) fields.push_back(std::to_string(edge));
    return Ok(fields);
}

Result Driver::status(const Args& a) {
    std::string why;
    HWND bar = control(a[1], &why);
    long long part = 0;
    if (!bar || !Number(a[2], &part, &why)) return Err(why);
    LRESULT parts = 0, length = 0;
    if (!Ask(bar, SB_GETPARTS, 0, 0, &parts)) return Err("no answer");
    if (part < 0 || part >= parts) return Err("no part " + a[2]);
    // WM_GETTEXT gives part 0 only, and SB_GETTEXTW's buffer is not copied
    // across processes: it has to lie inside the target.
    if (!Ask(bar, SB_GETTEXTLENGTHW, static_cast<WPARAM>(part), 0, &length)) return Err("no answer");
    size_t chars = LOWORD(length);
    RemoteBuffer buffer(process_.get(), (chars + 1) * sizeof(wchar_t));
    if (!buffer.valid() || !buffer.clear()) return Err("no access to the process");
    if (!Ask(bar, SB_GETTEXTW, static_cast<WPARAM>(part), buffer.address(), nullptr))
        return Err("no answer");
    std::wstring text(chars, L'\0');
    if (chars > 0 && !buffer.read(&text[0], chars * sizeof(wchar_t))) return Err("read failed");
    text.resize(wcsnlen(text.c_str(), chars));
    return Ok({Utf8(text)});
}

Result Driver::combo(const Args& a) {
    std::string why;
    HWND c = control(a[1], &why);
    if (!c) return Err(why);
    LRESULT selected = 0, count = 0;
    if (!Ask(c, CB_GETCURSEL, 0, 0, &selected) || !Ask(c, CB_GETCOUNT, 0, 0, &count))
        return Err("no answer");
    if (selected < 0) return Ok({"-1", "", std::to_string(count), ""});
    std::wstring item;
    LRESULT data = 0;
    if (!ComboItem(c, static_cast<int>(selected), &item, &data)) return Err("no answer");
    return Ok({std::to_string(selected), Utf8(item), std::to_string(count),
               std::to_string(static_cast<ULONG_PTR>(data))});
}

Result Driver::comboItems(const Args& a) {
    std::string why;
    HWND c = control(a[1], &why);
    if (!c) return Err(why);
    LRESULT count = 0;
    if (!Ask(c, CB_GETCOUNT, 0, 0, &count) || count < 0) return Err("no answer");
    std::vector<std::string> fields{std::to_string(count)};
    for (int i = 0; i < count; ++i) {
        std::wstring item;
        LRESULT data = 0;
        if (!ComboItem(c, i, &item, &data)) return Err("no answer");
        fields.push_back(Utf8(item));
        fields.push_back(std::to_string(static_cast<ULONG_PTR>(data)));
    }
    return Ok(fields);
}

Result Driver::caption(const Args&) {
    std::string why;
    HWND w = current(&why);
    if (!w) return Err(why);
    return Ok({Utf8(Caption(w))});
}

Result Driver::controls(const Args&) {
    std::string why;
    HWND w = current(&why);
    if (!w) return Err(why);
    // The window system's order of the children: that of the template,
    // which is also the tab order.
    std::vector<std::string> fields{""};
    for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        fields.push_back(std::to_string(GetDlgCtrlID(c)) + " " + Utf8(ClassName(c)));
    fields[0] = std::to_string(fields.size() - 1);
    return Ok(fields);
}

Result Driver::style(const Args& a) {
    std::string why;
    HWND c = control(a[1], &why);
    if (!c) return Err(why);
    char style[16], exStyle[16];
    std::snprintf(style, sizeof style, "0x%08lx", static_cast<unsigned long>(GetWindowLongW(c, GWL_STYLE)));
    std::snprintf(exStyle, sizeof exStyle, "0x%08lx",
                  static_cast<unsigned long>(GetWindowLongW(c, GWL_EXSTYLE)));
    return Ok({style, exStyle, Utf8(ClassName(c))});
}

Result Driver::iconic(const Args&) {
    std::string why;
    HWND w = current(&why);
    if (!w) return Err(why);
    return Ok({IsIconic(w) ? "1" : "0"});
}

Result Driver::foreground(const Args&) {
    std::string why;
    HWND w = current(&why);
    if (!w) return Err(why);
    HWND front = GetForegroundWindow();
    return Ok({front == w ? "1" : "0", front ? Utf8(Caption(front)) : ""});
}

Result Driver::exists(const Args&) {
    if (!window_) return Err("no window");
    return Ok({IsWindow(window_) ? "1" : "0"});
}

Result Driver::rect(const Args& a) {
    std::string why;
    HWND w = control(a.size() > 1 ? a[1] : "0", &why);
    RECT r;
    if (!w) return Err(why);
    if (!GetWindowRect(w, &r)) return Err("no rectangle");
    return Ok({std::to_string(r.left), std::to_string(r.top), std::to_string(r.right - r.left),
               std::to_string(r.bottom - r.top)});
}

Result Driver::waitFor(const Args& a, bool whole) {
    std::string why;
    HWND c = control(a[1], &why);
    DWORD ms = 0;
    if (!c || !Timeout(a, 3, kWaitMs, &ms, &why)) return Err(why);
    std::wstring want = Wide(a[2]), now;
    bool gone = false;
    bool seen = PollUntil(ms, [&] {
        if (!IsWindow(c)) return gone = true;
        std::wstring t;
        if (!ControlText(c, &t)) return false;
        now = t;
        return whole ? now == want : now.find(want) != std::wstring::npos;
    });
    if (gone) return Err("control gone", {Utf8(now)});
    if (!seen) return Err("timeout", {Utf8(now)});
    return Ok({Utf8(now)});
}

Result Driver::waitText(const Args& a) { return waitFor(a, true); }
Result Driver::waitContains(const Args& a) { return waitFor(a, false); }

Result Driver::msgBox(const Args& a) {
    std::string why;
    DWORD ms = 0;
    if (!window_) return Err("no window");
    if (!Timeout(a, 1, kWaitMs, &ms, &why)) return Err(why);
    // Owned or not, a box of the target process is one of its top-level
    // windows.
    HWND found = WaitForProcessWindow(pid_, process_.get(), ms, IsMessageBox, &why);
    if (!found) return Err(why);
    std::wstring text;
    if (!textOf(GetDlgItem(found, 0xFFFF), &text, &why)) return Err(why);
    box_ = found;
    return Ok({Utf8(Caption(found)), Utf8(text)});
}

Result Driver::msgButtons(const Args&) {
    if (!box_ || !IsWindow(box_)) return Err("no message box");
    std::vector<std::string> fields;
    for (HWND w = GetWindow(box_, GW_CHILD); w; w = GetWindow(w, GW_HWNDNEXT)) {
        if (ClassName(w) != L"Button" || !IsWindowVisible(w)) continue;
        std::wstring label;
        std::string why;
        if (!textOf(w, &label, &why)) return Err(why);
        fields.push_back(std::to_string(GetDlgCtrlID(w)) + " " + Utf8(label));
    }
    return Ok(fields);
}

Result Driver::press(HWND dialog, int button, const std::string& name) {
    HWND b = GetDlgItem(dialog, button);
    if (!b) return Err("no button " + name);
    if (!ReachableByClick(b)) return Err("disabled");
    if (!IsWindowVisible(b)) return Err("hidden");
    if (!PostMessageW(b, BM_CLICK, 0, 0)) return Err("post failed");
    // The box or dialog should go away; one that stays (say, because it
    // shows an error about the input) is worth reporting.
    if (!PollUntil(kWaitMs, [&] { return !IsWindow(dialog) || !IsWindowVisible(dialog); }))
        return Err("still open");
    return Ok();
}

Result Driver::answer(const Args& a) {
    if (!box_ || !IsWindow(box_)) return Err("no message box");
    static const struct {
        const char* name;
        int id;
    } kAnswers[] = {{"ok", IDOK}, {"yes", IDYES}, {"no", IDNO}, {"cancel", IDCANCEL}};
    long long id = -1;
    for (const auto& answer : kAnswers)
        if (a[1] == answer.name) id = answer.id;
    std::string why;
    if (id < 0 && !Number(a[1], &id, &why)) return Err(why);
    Result r = press(box_, static_cast<int>(id), a[1]);
    if (r.ok) box_ = nullptr;
    return r;
}

Result Driver::openDialog(const Args& a) {
    std::string why;
    DWORD ms = 0;
    if (!window_) return Err("no window");
    if (!Timeout(a, 1, kWaitMs, &ms, &why)) return Err(why);
    std::wstring title = a.size() > 2 ? Wide(a[2]) : kOpenDialogTitle;
    HWND found = WaitForProcessWindow(
        pid_, process_.get(), ms, [&](HWND w) { return IsOpenDialog(w) && Caption(w) == title; },
        &why);
    if (!found) return Err(why);
    // CDM_GETFOLDERPATH writes into the caller's buffer in the character
    // set the dialog was opened with (GetOpenFileNameA: the ANSI code page).
    bool unicode = IsWindowUnicode(found);
    RemoteBuffer buffer(process_.get(), 32768);
    if (!buffer.valid() || !buffer.clear()) return Err("no access to the process");
    WPARAM room = unicode ? buffer.size() / sizeof(wchar_t) : buffer.size();
    if (!Ask(found, CDM_GETFOLDERPATH, room - 1, buffer.address(), nullptr)) return Err("no answer");
    std::string bytes(buffer.size(), '\0');
    if (!buffer.read(&bytes[0], bytes.size())) return Err("read failed");
    std::wstring folder;
    if (unicode) {
        folder.assign(reinterpret_cast<const wchar_t*>(bytes.data()));
    } else {
        bytes.resize(std::min(bytes.find('\0'), bytes.size()));
        int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                                    nullptr, 0);
        folder.resize(n > 0 ? n : 0);
        if (n > 0)
            MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                                &folder[0], n);
    }
    std::wstring filter;
    if (!textOf(GetDlgItem(found, 1136), &filter, &why)) return Err(why);
    openDialog_ = found;
    return Ok({Utf8(Caption(found)), Utf8(folder), Utf8(filter)});
}

Result Driver::openFile(const Args& a) {
    if (!openDialog_ || !IsWindow(openDialog_)) return Err("no open dialog");
    HWND field = nullptr;
    if (HWND box = GetDlgItem(openDialog_, 1148)) {
        for (HWND w : Descendants(box))
            if (!field && ClassName(w) == L"Edit") field = w;
    }
    if (!field) field = GetDlgItem(openDialog_, 1152);
    if (!field) return Err("no file name field");
    std::wstring path = Wide(a[1]);
    if (!Ask(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()), nullptr))
        return Err("no answer");
    Result r = press(openDialog_, IDOK, "ok");
    if (r.ok) openDialog_ = nullptr;
    return r;
}

Result Driver::openCancel(const Args&) {
    if (!openDialog_ || !IsWindow(openDialog_)) return Err("no open dialog");
    Result r = press(openDialog_, IDCANCEL, "cancel");
    if (r.ok) openDialog_ = nullptr;
    return r;
}

Result Driver::waitExit(const Args& a) {
    std::string why;
    DWORD ms = 0;
    if (!window_) return Err("no window");
    if (!process_.valid()) return Err("no process handle");
    if (!Timeout(a, 1, kExitMs, &ms, &why)) return Err(why);
    if (WaitForSingleObject(process_.get(), ms) != WAIT_OBJECT_0) return Err("timeout");
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return Err("no exit code");
    return Ok({std::to_string(code)});
}

Result Driver::resources(const Args& a) {
    std::string why;
    DWORD pid = pid_;
    HANDLE process = process_.get();
    mub::ScopedHandle other;
    if (a.size() > 1) {
        long long n = 0;
        if (!Number(a[1], &n, &why)) return Err(why);
        if (n <= 0 || n > 0xFFFFFFFFll) return Err("no process " + a[1]);
        pid = static_cast<DWORD>(n);
        other.reset(OpenProcess(SYNCHRONIZE | kUsageAccess, FALSE, pid));
        if (!other.valid()) return Err("no process " + a[1]);
        process = other.get();
    } else if (!window_) {
        return Err("no window");
    } else if (!process_.valid()) {
        return Err("no process handle");
    }
    if (ProcessEnded(process)) return Err("process ended");
    ProcessUsage usage;
    if (!ReadProcessUsage(process, pid, &usage, &why)) return Err(why);
    return Ok({std::to_string(usage.handles), std::to_string(usage.threads),
               std::to_string(usage.privateBytes), std::to_string(usage.workingSet)});
}

Result Driver::windows(const Args& a) {
    bool any = a.size() < 2;
    std::wstring want = any ? std::wstring() : Wide(a[1]);
    std::vector<std::string> fields{""};
    for (HWND w : TopLevelWindows()) {
        std::wstring c = Caption(w);
        if ((any ? c.empty() || !IsWindowVisible(w) : c != want) || IsMessageBox(w)) continue;
        fields.push_back(Handle(w) + " " + std::to_string(ProcessOf(w)) + " " +
                         (IsWindowVisible(w) ? "1" : "0") + " " + Utf8(c));
    }
    fields[0] = std::to_string(fields.size() - 1);
    return Ok(fields);
}

Result Driver::key(const Args& a) {
    // A chord: the keys go down in order and come up in reverse, so that
    // "key 0x11 0x4F" is Ctrl+O. SendInput goes through the window system's
    // input queue, as a keyboard would, and so reaches global hot keys.
    std::vector<INPUT> input;
    for (size_t i = 1; i < a.size(); ++i) {
        std::string why;
        long long vk = 0;
        if (!Number(a[i], &vk, &why)) return Err(why);
        if (vk <= 0 || vk > 0xFE) return Err("bad key: " + a[i]);
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = static_cast<WORD>(vk);
        input.push_back(in);
    }
    for (size_t i = input.size(); i-- > 0;) {
        input.push_back(input[i]);
        input.back().ki.dwFlags = KEYEVENTF_KEYUP;
    }
    UINT sent = SendInput(static_cast<UINT>(input.size()), input.data(), sizeof(INPUT));
    if (sent != input.size()) return Err("input refused");
    return Ok();
}

Result Driver::sleep(const Args& a) {
    std::string why;
    DWORD ms = 0;
    if (!Timeout(a, 1, 0, &ms, &why)) return Err(why);
    Sleep(ms);
    return Ok();
}

Result Driver::quit(const Args&) {
    quitting_ = true;
    return Ok();
}

}  // namespace uidriver
