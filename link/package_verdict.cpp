#include "link/package_verdict.h"

#include "base/resource_ids.h"
#include "link/link_texts.h"
#include "link/number_text.h"
#include "link/protocol.h"

namespace mub {
namespace {

constexpr double VERSION_EPSILON = 1e-7;

enum class Check { PASS, REFUSED, STOPPED };

struct Verdict {
    Link& link;
    Shell& shell;

    bool active() const { return link.run.OperationActive; }
    void cancel() { LinkSendKeepingStatus(link, std::string(1, static_cast<char>(CAN))); }
    Check refuse(Reason reason, const char* text) {
        SayFailure(link, reason, text, text);
        cancel();
        return Check::REFUSED;
    }
    // A question: 是 goes on; 否 is the operator's decision, which needs no
    // box of its own.
    Check ask(const char* question, Reason reason, const char* declined) {
        bool yes = shell.messageBox(question, shell.caption(), MB_STYLE_QUESTION) == MB_ANSWER_YES;
        if (!active()) return Check::STOPPED;
        if (yes) return Check::PASS;
        link.report.fail(reason);
        shell.setText(IDC_MESSAGE_LOG, declined);
        cancel();
        return Check::REFUSED;
    }
};

// Whether this package may go into this machine. A check speaks only while
// the run is active; a stopped run passes on to its next test silently. A
// stop that came while a question was open outlives the answer: the
// operator's 是 or 否 then changes nothing.
Check Checks(Verdict& v) {
    const std::string machineModel = v.shell.text(IDC_MACHINE_MODEL);
    if (machineModel == kAnyPackageModel) return Check::PASS;
    const std::string title = v.shell.caption();
    const std::string titleEnd = kProductionTitleEnd;
    bool production = title.size() >= titleEnd.size() &&
                      title.compare(title.size() - titleEnd.size(), titleEnd.size(), titleEnd) == 0;
    const std::string machineSoftware = v.shell.text(IDC_MACHINE_SOFTWARE);
    const std::string packageSoftware = v.shell.text(IDC_PACKAGE_SOFTWARE);

    // A wrong hardware version is refused even on the production line.
    if (v.shell.text(IDC_MACHINE_HARDWARE) != v.shell.text(IDC_PACKAGE_HARDWARE) && v.active())
        return v.refuse(Reason::REFUSED_HARDWARE, kMsgHardwareMismatch);
    if (production) return Check::PASS;
    if (machineModel != v.shell.text(IDC_PACKAGE_MODEL) && v.active())
        return v.refuse(Reason::REFUSED_MODEL, kMsgModelMismatch);
    if (machineSoftware == packageSoftware && v.active()) {
        Check c = v.ask(kAskSameVersion, Reason::DECLINED_SAME, kMsgSameVersionDeclined);
        if (c != Check::PASS) return c;
    }
    if (IsOlderVersion(machineSoftware, packageSoftware) && v.active())
        return v.ask(kAskOlderVersion, Reason::DECLINED_OLDER, kMsgOlderVersionDeclined);
    return Check::PASS;
}

}  // namespace

bool IsOlderVersion(const std::string& machine, const std::string& package) {
    return VersionNumber(machine) - VersionNumber(package) > VERSION_EPSILON;
}

PackageVerdict JudgePackage(Link& link) {
    Verdict v{link, link.shell};
    switch (Checks(v)) {
    case Check::PASS: return PackageVerdict::GOES_IN;
    case Check::REFUSED: return PackageVerdict::REFUSED;
    case Check::STOPPED: break;
    }
    return PackageVerdict::STOPPED;
}

}  // namespace mub
