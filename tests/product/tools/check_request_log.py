"""Reads a request log and checks the rules every record follows.

usage: check_request_log.py LOG — prints one line per problem, exits 1 on any.
"""
import json
import sys

ENVELOPE = {"artifact_type", "event", "schema_version", "server_instance_id", "timestamp_unix_ms"}



def main():
    problems = []

    def hook(pairs):
        keys = [k for k, _ in pairs]
        if keys != sorted(keys, key=lambda k: k.encode("utf-8")):
            problems.append(f"members out of order: {keys}")
        if len(set(keys)) != len(keys):
            problems.append(f"repeated member: {keys}")
        return dict(pairs)

    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    if b"\r" in raw:
        problems.append("carriage return in log")
    for number, line in enumerate(raw.decode("utf-8").split("\n")[:-1], 1):
        record = json.loads(line, object_pairs_hook=hook)
        missing = ENVELOPE - record.keys()
        if missing:
            problems.append(f"line {number}: missing envelope members {sorted(missing)}")
        if record.get("artifact_type") != "drelix_serve_request_log" or record.get("schema_version") != 21:
            problems.append(f"line {number}: bad envelope")
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
