#include "link/outcome.h"

namespace mub {
namespace {

const char* const kReasonNames[REASON_COUNT] = {
#define MUB_REASON_NAME(code, name) name,
    MUB_REASONS(MUB_REASON_NAME)
#undef MUB_REASON_NAME
};

}  // namespace

const char* ReasonName(Reason reason) { return kReasonNames[static_cast<int>(reason)]; }

const char* RunPhaseName(RunPhase phase) {
    switch (phase) {
    case RunPhase::CONNECTING: return "connecting";
    case RunPhase::IDENTIFYING: return "identifying";
    case RunPhase::CHECKING: return "checking";
    case RunPhase::TRANSFERRING: return "transferring";
    case RunPhase::ENDING: return "ending";
    case RunPhase::ENDED: break;
    }
    return "ended";
}

void RunReport::begin(uint32_t tickMs) {
    outcome_ = RunOutcome{};
    phase_ = RunPhase::CONNECTING;
    failure_ = Reason::LINK_LOST;
    stopped_ = succeeded_ = tooEarly_ = false;
    systemError_.clear();
    systemErrorSaid_ = false;
    confirmed_ = true;
    startMs_ = tickMs;
    if (observer) observer->onPhase(phase_);
}

void RunReport::machineAnswered(uint32_t tickMs) {
    if (!outcome_.machineAnswered) firstAnswerMs_ = tickMs;
    outcome_.machineAnswered = true;
}

void RunReport::phase(RunPhase phase) {
    if (phase <= phase_) return;
    phase_ = phase;
    if (observer) observer->onPhase(phase);
}

void RunReport::frameSent(size_t block, bool again) {
    if (again) ++outcome_.resends;
    if (observer) observer->onFrameSent(block, again);
}

void RunReport::blockAnswered(size_t acknowledged, bool taken) {
    outcome_.blocks = acknowledged;
    if (observer) observer->onBlockAnswered(acknowledged, taken);
}

void RunReport::completed(bool confirmed) {
    succeeded_ = true;
    confirmed_ = confirmed;
    if (observer) observer->onCompleted(confirmed);
}

const RunOutcome& RunReport::end(const MachineInfo& machine, const std::string& systemError,
                                 uint32_t tickMs) {
    // A run that did its work succeeded, however a stop came meanwhile (one
    // after the end of image stops nothing); one stopped before then was
    // stopped, whatever the procedures said on their way out.
    outcome_.reason = succeeded_ ? (confirmed_   ? Reason::OK
                                    : tooEarly_ ? Reason::LINE_RATE
                                                : Reason::UNCONFIRMED)
                      : stopped_ ? Reason::STOPPED
                                 : failure_;
    outcome_.machine = machine;
    outcome_.systemError = systemErrorSaid_ ? systemError_ : systemError;
    outcome_.elapsedMs = tickMs - (outcome_.machineAnswered ? firstAnswerMs_ : startMs_);
    phase(RunPhase::ENDED);
    if (observer) observer->onEnded(outcome_);
    return outcome_;
}

}  // namespace mub
