"""The window's records.csv when a row cannot go in at once, end to end: the
real program under Wine, driven through its window, with another program
(bin/e2e_other_program.exe, tests/e2e/other_program.cpp) holding the file
open as a spreadsheet holds it (reading, sharing only reading) or as a log
writer holds it (writing, sharing reading and writing); and the row of an
upgrade that closing the window stops while its blocks go out.

Rows that cannot be written are kept and written in order with the next
row once the file takes them again, or at the close; a close that still
cannot write them says so in one box. A writer that shares the file keeps
no row out. The rows are told apart by the machine's software version,
another for each upgrade (all older than the package, so no question
comes).
"""
import re
import time

import harness
import test_records
from harness import CAPTION, STOPPED, completed_log
from test_records import CANNOT_RECORD, MIDDLE_BLOCK_OUT, NOT_TOLD_AGAIN_S, RECORDS, Record, Row, Tool

OTHER = "e2e_other_program.exe"
HOLDER = "其他程序 records.csv"
HELD, FILE_STATE = "file held", 104
# How the other program holds the file (its --file-as).
VIEWER, LOG = "viewer", "log"
# A viewer that shares only reading keeps every writer out.
SHARING_VIOLATION = "32"
KEPT_ROWS_LOST = "条升级记录无法写入，关闭程序后将丢失。\r\n升级记录无法写入："


def version(n):
    """The machine's software version before the n-th upgrade."""
    return "1.0%d" % n


class KeptRecords(harness.E2ETestCase):
    maxDiff = None
    # The row checks and the run's waits of the records' own suite.
    check_row = test_records.Records.check_row
    wait_bar = test_records.Records.wait_bar
    run_out = test_records.Records.run_out
    settled = test_records.Records.settled
    account = test_records.Records.account
    summary = staticmethod(test_records.Records.summary)
    told = staticmethod(test_records.Records.told)

    def hold(self, tool, how):
        """The other program holding records.csv in the tool's folder; the
        driver on its window, whose close releases the file."""
        work = tool.work
        if not (work / OTHER).exists():
            (work / OTHER).write_bytes((harness.bin_dir() / OTHER).read_bytes())
        program = self.start(work, OTHER, ["--caption=" + HOLDER,
                                           "--hold-file=" + harness.windows_path(work / RECORDS),
                                           "--file-as=" + how])
        other = self.driver()
        other.find(HOLDER)
        self.assertEqual(other.text(FILE_STATE), HELD)
        return other, program

    def release(self, other, program):
        other.close()
        self.assertEqual(program.wait(30), 0)

    def upgrade(self, tool, n):
        """The n-th upgrade, against a machine of version(n), to its
        completion; the message area afterwards."""
        d = tool.d
        tool.station.swap(tool.machine(software_version=version(n)))
        self.start_upgrade(d)
        self.assertEqual(self.run_out(d), [])
        tool.count += 1
        self.assertEqual(d.text(1026), str(tool.count))
        self.assert_idle(d)
        return d.text(1016)

    def rows(self, tool):
        """The machine versions of records.csv's rows in order, the header
        checked, all of the one run."""
        header, rows, lines = test_records.read_records(tool.work)
        if not rows:
            return []
        self.assertEqual(header, test_records.mubtool_log()[0])
        self.assertEqual(lines, len(rows) + 1)
        self.assertEqual(len({r["run"] for r in rows}), 1, rows)
        self.assertEqual({r["result"] for r in rows}, {"ok"}, rows)
        return [r["softwareVersion"] for r in rows]

    def told_once(self, tool, log, code):
        """The message area: the run's own lines, then the one line that
        the row is kept, for the system's error code."""
        path = harness.windows_path(tool.work / RECORDS)
        told = re.compile(completed_log(0).pattern.rstrip("$")
                          + re.escape(CANNOT_RECORD + path + " 错误ID：")
                          + r"(?P<code>\d+)  \S.*$")
        m = told.match(log)
        self.assertIsNotNone(m, repr(log))
        self.assertEqual(m.group("code"), code, m.group(0))

    def not_told(self, d):
        """The run's own lines only, and nothing after them while the
        window has had time to add a line."""
        deadline = time.monotonic() + NOT_TOLD_AGAIN_S
        while time.monotonic() < deadline:
            self.assertRegex(d.text(1016), completed_log(0))
            d.sleep(100)

    def test_rows_kept_while_a_viewer_holds_the_file_are_written_in_order(self):
        tool = Tool(self, "USB", count=0)
        d = tool.d
        self.upgrade(tool, 1)
        self.assertEqual(self.rows(tool), [version(1)])
        # Held by a viewer: two upgrades, told once, their rows kept.
        other, program = self.hold(tool, VIEWER)
        self.told_once(tool, self.upgrade(tool, 2), SHARING_VIOLATION)
        self.upgrade(tool, 3)
        self.not_told(d)
        self.assertEqual(self.rows(tool), [version(1)])
        # Released: the next row brings the two kept before it.
        self.release(other, program)
        self.upgrade(tool, 4)
        self.not_told(d)
        self.assertEqual(self.rows(tool), [version(n) for n in (1, 2, 3, 4)])
        # Held again: told again, once, and the close writes the row kept.
        other, program = self.hold(tool, VIEWER)
        self.told_once(tool, self.upgrade(tool, 5), SHARING_VIOLATION)
        self.release(other, program)
        self.assertEqual(self.rows(tool), [version(n) for n in (1, 2, 3, 4)])
        self.close_tool(d, tool.program)
        self.assertEqual(self.rows(tool), [version(n) for n in (1, 2, 3, 4, 5)])

    def test_a_close_that_cannot_write_the_rows_kept_says_so_once(self):
        tool = Tool(self, "USB", count=0)
        d = tool.d
        other, _ = self.hold(tool, VIEWER)
        self.upgrade(tool, 1)
        self.upgrade(tool, 2)
        d.menu(10004)
        path = harness.windows_path(tool.work / RECORDS)
        title, text = d.msgbox(15000)
        self.assertEqual(title, CAPTION)
        self.assertRegex(text, "^2" + re.escape(KEPT_ROWS_LOST + path + " 错误ID："
                                                + SHARING_VIOLATION + "  ") + r"\S")
        self.assertEqual([t for _, t in d.msg_buttons()], harness.OK)
        d.answer("ok")
        self.assertEqual(d.wait_exit(15000), 0)
        self.assertEqual(tool.program.wait(30), 0)
        # The settings were saved as ever.
        self.assertEqual(harness.read_cfg_ini(tool.work)["Count"], "2")
        self.assertEqual(self.rows(tool), [])

    def test_a_log_writer_that_shares_the_file_keeps_no_row_out(self):
        tool = Tool(self, "USB", count=0)
        d = tool.d
        self.hold(tool, LOG)
        self.upgrade(tool, 1)
        self.not_told(d)
        self.upgrade(tool, 2)
        self.assertEqual(self.rows(tool), [version(1), version(2)])
        self.close_tool(d, tool.program)

    def test_a_close_during_the_blocks_writes_the_stopped_row_first(self):
        # The machine falls silent at the third frame: the bar holds there.
        machine = {"fall_silent_at": 3}
        row = Row("closed while the third block is out", ("USB", "COM"), machine, "close", None,
                  None, Record("stopped", "stopped", 2, 0, STOPPED, ""), "unfinished", None)
        _, station = test_records.mubtool_log()
        for mode in row.modes:
            with self.case(mode=mode):
                tool = Tool(self, mode)
                d = tool.d
                tool.station.swap(tool.machine(**machine))
                self.start_upgrade(d)
                self.wait_bar(d, MIDDLE_BLOCK_OUT)
                d.close()
                self.assertEqual(d.wait_exit(15000), 0)
                self.assertEqual(tool.program.wait(30), 0)
                _, rows, lines = test_records.read_records(tool.work)
                self.assertEqual(len(rows), 1, rows)
                self.assertEqual(lines, 2)
                self.check_row(tool, row, rows[0], None, station)
                # A close saves the count as ever: nothing was completed.
                self.assertEqual(harness.read_cfg_ini(tool.work)["Count"], str(tool.count))
                account = self.account(tool, True)
                self.assertEqual(account["update"], "unfinished", account)
                self.told(tool, row, "%s/%s, %s/%s blocks" % (
                    rows[0]["result"], rows[0]["reason"], rows[0]["blocks"],
                    rows[0]["totalBlocks"]), account["summary"]["result"])


if __name__ == "__main__":
    harness.main()
