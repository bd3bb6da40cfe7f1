"""The Python host of the exchange test (client/chost/exchange.sh):
    test_tarn.py PORT REPOS TEXT SECONDS
joins REPOS, sends TEXT to every other client there, prints "sent", then
prints "got: <text>" for the first broadcast and ends with status 0 (2 when
none came in time, 1 when a check failed). Before that it checks what the
module refuses."""
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tarn  # noqa: E402


def expect_raises(kind, fn, *args):
    try:
        fn(*args)
    except kind:
        return
    raise AssertionError("%s%r raised no %s" % (fn.__name__, args, kind.__name__))


def main(argv):
    if len(argv) != 5:
        print("usage: test_tarn.py PORT REPOS TEXT SECONDS", file=sys.stderr)
        return 1
    port, repos, text, seconds = int(argv[1]), argv[2], argv[3], float(argv[4])
    got = []
    arrived = threading.Event()

    def on_broadcast(b):
        if not arrived.is_set():
            got.append(b)
            arrived.set()

    client = tarn.Client(port, on_broadcast)
    try:
        if client.state != tarn.BOFF:
            print("no link to the LServer on port %d (state %d)" % (port, client.state), file=sys.stderr)
            return 1
        expect_raises(TypeError, client.set_repos, 5)
        expect_raises(TypeError, client.notify_all, None)
        client.set_repos(repos.encode())
        client.add_target("")
        client.del_target(b"")
        client.set_state(tarn.BLOCAL)
        assert client.state == tarn.BLOCAL, client.state
        client.notify_all(text)
        print("sent", flush=True)
        if not arrived.wait(seconds):
            print("no broadcast within %g s" % seconds, file=sys.stderr)
            return 2
        print("got: " + got[0].decode("utf-8"), flush=True)
    finally:
        client.close()
    assert client.state == tarn.BINOP
    expect_raises(ValueError, client.set_repos, "r")
    client.close()  # twice is harmless
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
