"""Runs a command-line Python script's main() once per request, in one
process kept for many runs (the interpreter and the script's imports are paid
once).

  script_server.py SCRIPT

Each request, read from standard input, is one line holding the JSON array of
the script's arguments; each answer, written to standard output, is one line:
"ok " followed by the JSON object {"status": the exit status a one-shot run
would have, "output": what it would have printed, standard output and error
together}. The script is imported under another name than __main__, so only
its main() runs; main() reads its arguments from sys.argv."""
import contextlib
import importlib.util
import io
import json
import os
import sys
import traceback


def load(path):
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    spec = importlib.util.spec_from_file_location("served_script", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run(module, script, argv):
    output = io.StringIO()
    sys.argv = [script] + argv
    try:
        with contextlib.redirect_stdout(output), contextlib.redirect_stderr(output):
            try:
                result = module.main()
            except SystemExit as e:
                result = e.code
                if result is not None and not isinstance(result, int):
                    print(result, file=sys.stderr)  # as the interpreter reports sys.exit("why")
                    result = 1
            except Exception:  # noqa: BLE001 - reported as the interpreter would
                traceback.print_exc()
                result = 1
    finally:
        sys.argv = [script]
    return {"status": int(result) if isinstance(result, int) else 0, "output": output.getvalue()}


def main():
    script = sys.argv[1]
    # The answers keep the descriptor of standard output; what else is
    # printed outside a run goes to standard error.
    requests, answers = os.fdopen(os.dup(0), "rb"), os.fdopen(os.dup(1), "wb")
    os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
    os.dup2(2, 1)
    module = load(script)
    for line in requests:
        answer = run(module, script, json.loads(line))
        answers.write(("ok " + json.dumps(answer) + "\n").encode("utf-8"))
        answers.flush()


if __name__ == "__main__":
    main()
