"""The Windows `mubtool upgrade` under Wine on each line of line_rows.py:
over a COM port (machine_emulator on a socat pseudo-terminal pair mapped
as the port) and through network serial servers in front of such a pair
(--tcp)."""
import harness
import line_rows

# The COM ports of the rows' machines, one each, from this one on.
FIRST_PORT = 30


class WineBench:
    def __init__(self, test, work):
        self.folder = work
        self.ports = harness.ComPorts()
        test.addCleanup(self.ports.restore)
        self.next_port = FIRST_PORT

    def serial(self, machine):
        port, self.next_port = self.next_port, self.next_port + 1
        self.ports.map(port, machine.host)
        return ["--port", str(port)]

    def package(self, path):
        return harness.windows_path(path)

    def command(self, args):
        # wine-run.sh execs the program: the process is the tool's own.
        return [str(harness.WINE_RUN), str(self.folder / "mubtool.exe"), *args]


class MubtoolLines(harness.E2ETestCase):
    def test_every_row_on_a_com_port_and_through_servers(self):
        work = self.work_folder(exe="mubtool.exe")
        line_rows.run_rows(self, WineBench(self, work), ROWS)


if __name__ == "__main__":
    ROWS = line_rows.take_rows()
    harness.main()
