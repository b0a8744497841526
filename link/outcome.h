// What a run tells a front end beside the texts it writes into the window:
// the phase it is in, every block frame and answer, and at its end one
// outcome. The window needs none of it (its texts say everything to the
// operator); the package tool builds its records, totals and board rows
// from it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/run_state.h"

namespace mub {

// Why a run ended as it did, each with the code that the records carry. A
// reason is one entry here: its name, and whether it counts as a success.
#define MUB_REASONS(X)                                                                   \
    X(OK, "ok")                                                                          \
    /* Written to its end, but an answer went missing or came for no frame: */          \
    /* the machine may hold a block twice. */                                            \
    X(UNCONFIRMED, "unconfirmed")                                                        \
    /* Written to its end, but the first answers all came sooner than a */              \
    /* frame takes on the line at the rate given: the line runs faster (a */           \
    /* network server's port set to another rate), and no answer's time */             \
    /* tells which frame it was for. Unconfirmed, for that reason. */                   \
    X(LINE_RATE, "line_rate")                                                            \
    X(REFUSED_MODEL, "refused_model")                                                    \
    X(REFUSED_HARDWARE, "refused_hardware")                                              \
    X(DECLINED_SAME, "declined_same")                                                    \
    X(DECLINED_OLDER, "declined_older")                                                  \
    /* No machine answered within the search. */                                         \
    X(NOT_FOUND, "not_found")                                                            \
    X(LINK_LOST, "link_lost")                                                            \
    /* The machine stopped answering: its echo, its queries or its blocks. */            \
    X(TIMEOUT, "timeout")                                                                \
    /* The machine answered a block with EOT. */                                         \
    X(CHECKSUM, "checksum")                                                              \
    /* The machine answered a block with CAN. */                                         \
    X(TOO_LARGE, "too_large")                                                            \
    X(STOPPED, "stopped")                                                                \
    /* The port itself failed: it did not open, or its line was lost while */            \
    /* searching, or the bridge library cannot be used. */                               \
    X(PORT_ERROR, "port_error")

enum class Reason {
#define MUB_REASON_ENUM(code, name) code,
    MUB_REASONS(MUB_REASON_ENUM)
#undef MUB_REASON_ENUM
};
constexpr int REASON_COUNT = 0
#define MUB_REASON_COUNT(code, name) +1
    MUB_REASONS(MUB_REASON_COUNT)
#undef MUB_REASON_COUNT
    ;

const char* ReasonName(Reason reason);

// Where a run stands, in the order a run goes through them: searching for
// the machine, reading its identity, judging the package against it (the
// operator's questions among it), writing the blocks, the machine's
// completion after the end of image, and the end.
enum class RunPhase { CONNECTING, IDENTIFYING, CHECKING, TRANSFERRING, ENDING, ENDED };

const char* RunPhaseName(RunPhase phase);

// How a run ended.
struct RunOutcome {
    Reason reason = Reason::LINK_LOST;
    // The machine's loader answered a probe with its tag: a machine was on
    // the line, whatever happened after.
    bool machineAnswered = false;
    // Its identity as far as it was read.
    MachineInfo machine;
    // Blocks the machine acknowledged; frames that went again.
    size_t blocks = 0, resends = 0;
    // The machine's own time, in milliseconds of the run's tick count:
    // from its first answer to the run's end, as the window's elapsed time
    // counts, not the wait before it arrived; from the run's start where no
    // machine answered.
    uint32_t elapsedMs = 0;
    // The operating system's words for the line's last failure, where any.
    std::string systemError;
};

// Told what a run does as it does it, on the run's thread. Every call comes
// before the window's text that goes with it, so that a front end that
// shows the text can show the phase beside it.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    // Phases only go forward within a run.
    virtual void onPhase(RunPhase phase) { (void)phase; }
    // A block frame went out: block, the image's block it carries; again:
    // the frame before carried the same block (it was refused or went
    // unanswered), so this one is a resend.
    virtual void onFrameSent(size_t block, bool again) {
        (void)block;
        (void)again;
    }
    // acknowledged: the blocks the machine has taken so far; taken: whether
    // it took this frame (otherwise a NAK or no answer: the same data goes
    // again, unless a limit or a stop ends the transfer first).
    virtual void onBlockAnswered(size_t acknowledged, bool taken) {
        (void)acknowledged;
        (void)taken;
    }
    // The end of image went out and the completion has been said; confirmed:
    // every frame had exactly one answer and nothing else came that an
    // answer could be, so the machine holds each block once. Otherwise the
    // warning that says so follows.
    virtual void onCompleted(bool confirmed) { (void)confirmed; }
    // The run is over and cleaned up: once per run.
    virtual void onEnded(const RunOutcome& outcome) { (void)outcome; }
};

// What a run has found out so far, kept by the procedures as they go and
// handed to the observer (when there is one) as it happens; its end is the
// run's outcome. One for each link, begun again by every run.
class RunReport {
public:
    RunObserver* observer = nullptr;

    // A run begins at the given tick count: nothing is known yet.
    void begin(uint32_t tickMs);
    void phase(RunPhase phase);
    // Why the procedures gave up; the last one said is the run's.
    void fail(Reason reason) { failure_ = reason; }
    // The system's words for the failures of a search that gave up (the
    // ports it met that failed; empty when none did): the run's, in place
    // of what the line said last.
    void systemError(const std::string& text) {
        systemError_ = text;
        systemErrorSaid_ = true;
    }
    // The stop came and took effect.
    void stopped() { stopped_ = true; }
    // The loader answered a probe, at this tick count.
    void machineAnswered(uint32_t tickMs);
    void frameSent(size_t block, bool again);
    void blockAnswered(size_t acknowledged, bool taken);
    // The upgrade's end of image went out and its completion was said.
    void completed(bool confirmed);
    // The first answers of the blocks all came sooner than the rate given
    // allows: a completion is unconfirmed for the line's rate.
    void answersBeforeTheirTime() { tooEarly_ = true; }
    // The run did what it was started for: the detection read the identity,
    // the dry run found that the package would go in.
    void succeeded() { succeeded_ = true; }
    // The run is over: its outcome, told to the observer.
    const RunOutcome& end(const MachineInfo& machine, const std::string& systemError,
                          uint32_t tickMs);
    const RunOutcome& outcome() const { return outcome_; }

private:
    RunOutcome outcome_;
    RunPhase phase_ = RunPhase::CONNECTING;
    Reason failure_ = Reason::LINK_LOST;
    bool stopped_ = false, succeeded_ = false, confirmed_ = true, tooEarly_ = false;
    uint32_t startMs_ = 0, firstAnswerMs_ = 0;
    std::string systemError_;
    bool systemErrorSaid_ = false;
};

}  // namespace mub
