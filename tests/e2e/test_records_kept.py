"""The window's records.csv when the close of the window stops an upgrade,
end to end: the real program under Wine, driven through its window, closed
while its blocks go out; the row of the upgrade is written before the
program ends.
"""
import harness
import test_records
from harness import STOPPED
from test_records import MIDDLE_BLOCK_OUT, Record, Row, Tool


class KeptRecords(harness.E2ETestCase):
    maxDiff = None
    # The row checks and the run's waits of the records' own suite.
    check_row = test_records.Records.check_row
    wait_bar = test_records.Records.wait_bar
    account = test_records.Records.account
    summary = staticmethod(test_records.Records.summary)
    told = staticmethod(test_records.Records.told)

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
