"""The suite's last entry: every run of orvik-flash --json that the tests kept (tests/support/jsonruns.h)
against the schema of its events.

  validate_json_runs.py SCHEMA FOLDER

Each object a run printed must be valid UTF-8 and one JSON object a line, of an event kind the
schema knows, and valid against the schema; --history --json prints records, held to the schema's
record. A run that ended by itself ends with exactly one result, whose exit is the process's exit
code. Exits 1 on any fault, naming the test, the run and the line.
"""
import json
import os
import sys

import jsonschema

TEXT_ONLY = {"--help", "--help-all", "-h", "--version", "-v"}


def reject_constant(name):
    raise ValueError(f"{name} is no JSON value")


class Run:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            head, _, self.body = f.read().partition(b"\n")
        self.head = json.loads(head)
        self.arguments = self.head["arguments"]
        self.faults = []

    def fault(self, text):
        self.faults.append(text)

    def name(self):
        return "%s (%s: orvik-flash %s)" % (
            self.head["test"], os.path.basename(self.path), " ".join(self.arguments))


def check(run, events, record, kinds, seen):
    try:
        text = run.body.decode("utf-8")
    except UnicodeDecodeError as e:
        run.fault(f"not UTF-8: {e}")
        return
    history = "--history" in run.arguments
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    elif lines:
        run.fault("the last line has no line end")
    objects = []
    for number, line in enumerate(lines, 1):
        try:
            value = json.loads(line, parse_constant=reject_constant)
        except ValueError as e:
            run.fault(f"line {number}: no JSON ({e}): {line[:200]}")
            continue
        if not isinstance(value, dict):
            run.fault(f"line {number}: not an object: {line[:200]}")
            continue
        objects.append(value)
        if "event" in value:
            kind = value["event"]
            if kind not in kinds:
                run.fault(f"line {number}: an event the schema does not know: {kind!r}")
                continue
            seen.add(kind)
            validator = events
        elif history:
            validator = record
        else:
            run.fault(f"line {number}: no event: {line[:200]}")
            continue
        for error in sorted(validator.iter_errors(value), key=lambda e: list(e.absolute_path)):
            where = "/".join(str(p) for p in error.absolute_path)
            run.fault(f"line {number}: {where or 'the object'}: {error.message}: {line[:300]}")
    code = run.head["exit"]
    if code is None:
        return  # killed by its test: its output may end anywhere
    if history and not any("event" in o for o in objects):
        return  # the ledger's records, and no result
    results = [n for n, o in enumerate(objects) if o.get("event") == "result"]
    if len(results) != 1 or results[0] != len(objects) - 1:
        run.fault(f"{len(results)} results, {len(objects)} objects: a run ends with exactly one result")
    elif objects[-1].get("exit") != code:
        run.fault(f"the result's exit is {objects[-1].get('exit')}, the process's {code}")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    events = jsonschema.Draft202012Validator(schema)
    record = jsonschema.Draft202012Validator(
        {"$schema": schema["$schema"], "$ref": "#/$defs/record", "$defs": schema["$defs"]})
    kinds = set(schema["properties"]["event"]["enum"])
    folder = sys.argv[2]
    paths = sorted(os.path.join(folder, n) for n in os.listdir(folder)) if os.path.isdir(folder) else []
    seen = set()
    faulty = 0
    objects = 0
    for path in paths:
        run = Run(path)
        if TEXT_ONLY & set(run.arguments):
            continue
        check(run, events, record, kinds, seen)
        objects += run.body.count(b"\n")
        if run.faults:
            faulty += 1
            print(run.name())
            for text in run.faults[:8]:
                print("  " + text)
            if len(run.faults) > 8:
                print(f"  and {len(run.faults) - 8} more")
    print(f"{len(paths)} runs of orvik-flash --json, {objects} lines, held to {sys.argv[1]}")
    if kinds - seen:
        print("events no run printed: " + ", ".join(sorted(kinds - seen)))
    if faulty:
        print(f"{faulty} runs do not agree with the schema")
        sys.exit(1)


if __name__ == "__main__":
    main()
