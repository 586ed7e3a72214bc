"""What monserver serve keeps resident after answering many distinct large queries.

    python3 bench/hostile/resident.py MONSERVER

Three rounds of 64 concurrent view queries over the trials' database of
1,000 destinations of about 1 KB each, every query a different chain of
IDs (so that no recent answer serves it, each answer up to 1 MB); prints
the server's idle, peak and resident memory one second after the last.
"""
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trials as t  # noqa: E402

binary = sys.argv[1]
with tempfile.TemporaryDirectory() as wd:
    db, tokens = t.make_database(binary, wd)
    s = t.Server(binary, db, wd)
    idle = s.status("VmRSS")

    def one(i):
        ids = " OR ".join(f"ID = {k}" for k in range(i % 400, 1000))
        body = t.envelope("SELECT * FROM TQCAT.EVNTSERVER WHERE " + ids)
        t.exchange(s.port, tokens["viewer"], body, "127.0.0.2", 30)

    for rnd in range(3):
        th = [threading.Thread(target=one, args=(rnd * 64 + i,)) for i in range(64)]
        for x in th:
            x.start()
        for x in th:
            x.join()
    time.sleep(1)
    after = s.status("VmRSS")
    peak = s.stop()
    print(f"{binary}: idle {idle:.0f} MiB, peak {peak:.0f} MiB, resident after {after:.0f} MiB")
