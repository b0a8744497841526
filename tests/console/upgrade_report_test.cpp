// A machine's summary line on standard output, and which runs a station
// starts again: the tool's own word stands beside a reason whose window
// text does not tell the operator what to do, and a run that would end the
// same way again is not run again.
#include "console/upgrade_report.h"

#include <gtest/gtest.h>

#include "console/platform.h"
#include "console/station.h"

namespace mub::tool {
namespace {

TEST(SummaryLine, NamesTheReasonWithTheToolsWordOrTheSystemsWhereThereIsOne) {
    // The window's completion and its warning, in code page 936 as the
    // window says them.
    const std::string said = "\xc9\xfd\xbc\xb6\xcd\xea\xb3\xc9\xa3\xa1";  // 升级完成！
    const struct {
        Reason reason;
        const char* systemError;
        const char* between;  // after "0 resends", before the message
    } cases[] = {
        {Reason::OK, "", ""},
        {Reason::UNCONFIRMED, "", ""},
        {Reason::LINE_RATE, "",
         ", line_rate (the machine's answers came sooner than the line's rate allows: set --baud "
         "to the rate of the server's port (or of the line))"},
        {Reason::LINK_LOST, "tcp:10.0.0.7:4001: connection closed by the server",
         ", link_lost (tcp:10.0.0.7:4001: connection closed by the server)"},
        {Reason::TIMEOUT, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ReasonName(c.reason));
        MachineRecord r;
        r.port = "tcp:10.0.0.7:4001";
        r.label = "A-17";
        r.reason = c.reason;
        r.result = ResultOf(c.reason);
        r.systemError = c.systemError;
        r.message = said;
        r.elapsedMs = 4731;
        r.blocks = r.totalBlocks = 16;
        EXPECT_EQ(SummaryLine(r), std::string("tcp:10.0.0.7:4001 [A-17]: ") +
                                      RunResultName(r.result) + ", 4.731 s, 16/16 blocks, 0 resends" +
                                      c.between + ": " + ConsoleText(said));
    }
}

// Both end unconfirmed, but only a lost answer may go otherwise in
// another run: answers sooner than the rate given allows come as soon
// again until --baud is put right.
TEST(MayRetry, AnUnconfirmedRunButNotOneAtTheWrongRate) {
    EXPECT_EQ(ResultOf(Reason::LINE_RATE), ResultOf(Reason::UNCONFIRMED));
    EXPECT_TRUE(MayRetry(Reason::UNCONFIRMED));
    EXPECT_FALSE(MayRetry(Reason::LINE_RATE));
}

}  // namespace
}  // namespace mub::tool
