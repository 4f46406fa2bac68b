#!/usr/bin/env python3
"""Sums up one GoogleTest XML report for tools/test.d/wine.sh: a first line
"N tests, S skipped, F failed", then one indented line per skipped or failed
case with the reason or failure it gave. Exit status 2 when the report is
missing or unreadable (the program did not get as far as writing it)."""
import sys
import xml.etree.ElementTree as ElementTree


def one_line(text):
    return " ".join((text or "").split())


def main(path):
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"no test report ({error})")
        return 2
    skipped, failed = [], []
    for case in root.iter("testcase"):
        name = f"{case.get('classname')}.{case.get('name')}"
        for failure in case.findall("failure"):
            failed.append(f"{name}: {one_line(failure.get('message'))}")
        skip = case.find("skipped")
        if skip is not None:
            # The message starts with the file and line of GTEST_SKIP().
            reason = (skip.get("message") or "").split("\n", 1)
            skipped.append(f"{name}: {one_line(reason[-1])}")
    print(f"{root.get('tests', '?')} tests, {len(skipped)} skipped, {len(failed)} failed")
    for line in skipped:
        print(f"      skipped {line}")
    for line in failed:
        print(f"      failed {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
