#!/usr/bin/env python3
"""Answers 0 when every test of the last CTest run that failed passed its own checks and failed
only because the leak checker itself crashed at exit ("LeakSanitizer has encountered a fatal
error"): such a run says nothing about the code, so scripts/test.sh runs those tests again.
Any other failure answers 1.
  leak_checker_crashes.py BUILD_DIR           the last CTest run of that build folder
  leak_checker_crashes.py --log FILE          one test program's own output"""
import re
import sys

CRASH = "LeakSanitizer has encountered a fatal error"


def only_the_checker_crashed(output):
    return CRASH in output and "[  PASSED  ]" in output and "[  FAILED  ]" not in output


def ctest_outputs(build_dir):
    outputs = {}
    name = None
    with open(f"{build_dir}/Testing/Temporary/LastTest.log", errors="replace") as log:
        for line in log:
            started = re.match(r"^\d+/\d+ Testing: (.*)$", line)
            if started:
                name = started.group(1).strip()
                outputs[name] = ""
            elif name is not None:
                outputs[name] += line
    return outputs


def main(argv):
    if len(argv) == 3 and argv[1] == "--log":
        with open(argv[2], errors="replace") as log:
            return 0 if only_the_checker_crashed(log.read()) else 1
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(f"{argv[1]}/Testing/Temporary/LastTestsFailed.log") as failed_log:
            failed = [line.split(":", 1)[1].strip() for line in failed_log if ":" in line]
        outputs = ctest_outputs(argv[1])
    except OSError:
        return 1
    if not failed:
        return 1
    return 0 if all(only_the_checker_crashed(outputs.get(name, "")) for name in failed) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
