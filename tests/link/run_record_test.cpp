// The record file's rules, which both front ends follow before they append
// a row: the header of an empty file, the check of another's columns, and
// the line end for a last row cut short.
#include <gtest/gtest.h>

#include <string>

#include "link/run_record.h"

namespace mub {
namespace {

struct LeadRow {
    const char* name;
    std::string file;
    bool appendable;
    std::string lead;
};

TEST(RecordFileLead, EachKindOfFileGetsItsLead) {
    const std::string header = CsvHeader();
    const std::string row = "\"COM3\",\"ok\"";
    const LeadRow rows[] = {
        {"empty", "", true, header + "\r\n"},
        {"header alone, no line end", header, true, "\r\n"},
        {"header and rows", header + "\r\n" + row + "\r\n", true, ""},
        {"header with a bare LF", header + "\n" + row + "\n", true, ""},
        {"last row cut short", header + "\r\n" + row.substr(0, 5), true, "\r\n"},
        {"cut between CR and LF", header + "\r\n" + row + "\r", true, "\r\n"},
        {"other columns", "port,result\r\n", false, ""},
        {"this header with one more column", header + ",\"extra\"\r\n", false, ""},
        {"this header's start only", header.substr(0, header.size() / 2) + "\r\n", false, ""},
    };
    for (const LeadRow& r : rows) {
        std::string lead = "unchanged";
        const char last = r.file.empty() ? '\n' : r.file.back();
        EXPECT_EQ(RecordFileLead(r.file.size(), r.file.substr(0, RecordHeadSize()), last, &lead),
                  r.appendable)
            << r.name;
        if (r.appendable) {
            EXPECT_EQ(lead, r.lead) << r.name;
        }
    }
}

}  // namespace
}  // namespace mub
