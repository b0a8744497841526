#include "link/package_verdict.h"

#include "link/link_texts.h"
#include "link/number_text.h"
#include "link/protocol.h"

namespace mub {
namespace {

constexpr double VERSION_EPSILON = 1e-7;

enum class Check { PASS, REFUSED, STOPPED };

struct Verdict {
    Link& link;
    Seat& seat;

    bool active() const { return link.run.OperationActive; }
    void cancel() { LinkSendKeepingStatus(link, std::string(1, static_cast<char>(CAN))); }
    Check refuse(Reason reason, const char* text) {
        SayFailure(link, reason, text, text);
        cancel();
        return Check::REFUSED;
    }
    // A question: 是 goes on; 否 is the operator's decision, which needs no
    // box of its own.
    Check ask(const Question& question, Reason reason, const char* declined) {
        bool yes = seat.ask(question);
        if (!active()) return Check::STOPPED;
        if (yes) return Check::PASS;
        link.report.fail(reason);
        seat.say(declined);
        cancel();
        return Check::REFUSED;
    }
};

// Whether this package may go into this machine. A check speaks only while
// the run is active; a stopped run passes on to its next test silently. A
// stop that came while a question was open outlives the answer: the
// operator's 是 or 否 then changes nothing.
Check Checks(Verdict& v) {
    const MachineInfo& machine = v.link.run.machineInfo;
    if (machine.model == kAnyPackageModel) return Check::PASS;
    const bool production = v.seat.productionMode();
    const PackageIdentity package = v.seat.package();
    const std::string& machineSoftware = machine.softwareVersion;
    const std::string& packageSoftware = package.softwareVersion;

    // A wrong hardware version is refused even on the production line.
    if (machine.hardwareVersion != package.hardwareVersion && v.active())
        return v.refuse(Reason::REFUSED_HARDWARE, kMsgHardwareMismatch);
    if (production) return Check::PASS;
    if (machine.model != package.model && v.active())
        return v.refuse(Reason::REFUSED_MODEL, kMsgModelMismatch);
    if (machineSoftware == packageSoftware && v.active()) {
        Check c = v.ask({Question::Kind::SAME_VERSION, machineSoftware, packageSoftware},
                        Reason::DECLINED_SAME, kMsgSameVersionDeclined);
        if (c != Check::PASS) return c;
    }
    if (IsOlderVersion(machineSoftware, packageSoftware) && v.active())
        return v.ask({Question::Kind::OLDER_VERSION, machineSoftware, packageSoftware},
                     Reason::DECLINED_OLDER, kMsgOlderVersionDeclined);
    return Check::PASS;
}

}  // namespace

bool IsOlderVersion(const std::string& machine, const std::string& package) {
    return VersionNumber(machine) - VersionNumber(package) > VERSION_EPSILON;
}

PackageVerdict JudgePackage(Link& link) {
    Verdict v{link, link.seat};
    switch (Checks(v)) {
    case Check::PASS: return PackageVerdict::GOES_IN;
    case Check::REFUSED: return PackageVerdict::REFUSED;
    case Check::STOPPED: break;
    }
    return PackageVerdict::STOPPED;
}

}  // namespace mub
