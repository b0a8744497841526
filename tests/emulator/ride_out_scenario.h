// Faults that the tool's failure handling rides out, as one scenario for
// every transport: two short echoes, no "C", a stray byte before the answer
// to frame 1 and one in place of the answer to frame 3. The host gets its
// identity and the whole image through; the transport's test adds what it
// sees on its side.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/emulator/test_host.h"

namespace hosttest {

constexpr const char* RIDE_OUT_SETTINGS =
    "short_echo_answers=2\nwithhold_block_request=1\nstray_at=1\nstray_instead_at=3\n";
// Of the update that it leaves behind in the summary.
constexpr const char* RIDE_OUT_SUMMARY = "\"blocks\":3,\"frames\":4,\"naks\":0,\"timeouts\":1,";

// Runs the scenario with an image of three blocks.
inline Transfer RideOut(Wire& wire, const Package& package) {
    Identity id = ReadMachineIdentity(wire, "VQ7A");
    EXPECT_EQ(id.outcome, Outcome::DONE) << OutcomeName(id.outcome);
    EXPECT_EQ(id.echoFailures, 2);
    Transfer t = SendImage(wire, package);
    EXPECT_EQ(t.outcome, Outcome::DONE) << OutcomeName(t.outcome);
    EXPECT_FALSE(t.blockRequest);
    EXPECT_EQ(t.replies, "\x06\x06-\x06");
    EXPECT_EQ(t.blocksSent, (std::vector<size_t>{0, 1, 2, 2}));
    return t;
}

}  // namespace hosttest
