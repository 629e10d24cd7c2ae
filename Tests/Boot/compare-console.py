#!/usr/bin/env python3
"""Runs a host program and checks that its console shows the expected lines,
in order, line for line (CR LF as the firmware writes it)."""
import subprocess
import sys


def main():
    expected_path, program = sys.argv[1], sys.argv[2:]
    with open(expected_path, encoding="utf-8") as f:
        expected = [line.rstrip("\n") for line in f if line.strip()]
    run = subprocess.run(program, capture_output=True, timeout=60)
    text = run.stdout.decode("utf-8", "replace")
    if run.returncode != 0:
        print(f"{program[0]} exited with {run.returncode}\n{run.stderr.decode()}")
        return 1
    if "\n" in text.replace("\r\n", ""):
        print("a line feed without its carriage return reached the console")
        return 1
    lines = [l for l in text.split("\r\n") if l]
    if lines != expected:
        print("console differs from the expected text:")
        print("\n".join(f"  got  {l!r}" for l in lines))
        print("\n".join(f"  want {l!r}" for l in expected))
        return 1
    print(f"{len(lines)} lines as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
