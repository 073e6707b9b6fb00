"""The dev server as pymongo (Debian's python3-pymongo) sees it.

Runs the ferrolt-devserver executable given as the first argument, so the
process interface (the "ready on" line, clean exit on SIGTERM) is covered too.
Must run under Debian's own interpreter, which is where python3-pymongo lives.
"""

import signal
import subprocess
import sys
import threading
import unittest

import bson
import pymongo
from pymongo.errors import AutoReconnect, BulkWriteError, OperationFailure

BINARY = None


class DevServer:
    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [BINARY, "--port", "0", *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        line = self.proc.stdout.readline()
        if not line.startswith("ready on "):
            self.proc.kill()
            raise RuntimeError("unexpected first line: %r" % line)
        self.address = line[len("ready on "):].strip()

    def uri(self, options="replicaSet=rs0", creds=""):
        return "mongodb://%s%s/?%s" % (creds, self.address, options)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=20)
        rest = self.proc.stdout.read()
        self.proc.stdout.close()
        return code, rest


def client(uri):
    return pymongo.MongoClient(uri, serverSelectionTimeoutMS=5000, connectTimeoutMS=5000)


class PymongoConformance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DevServer()
        cls.client = client(cls.server.uri())

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        code, rest = cls.server.stop()
        assert code == 0, "exit status %d" % code
        assert rest == "", "unexpected output after the ready line: %r" % rest

    def test_handshake_replica_set_and_direct(self):
        for uri in (self.server.uri(), self.server.uri("directConnection=true")):
            with self.subTest(uri=uri):
                c = client(uri)
                hello = c.admin.command("hello")
                self.assertEqual(hello["setName"], "rs0")
                self.assertTrue(hello["ismaster"])
                self.assertEqual(c.admin.command("ping")["ok"], 1.0)
                self.assertEqual(c.server_info()["version"], "8.0.0")
                c.close()

    def test_insert_many_unordered_with_duplicates(self):
        coll = self.client.pyconf.dups
        coll.insert_one({"_id": 2})
        with self.assertRaises(BulkWriteError) as ctx:
            coll.insert_many([{"_id": 1}, {"_id": 2}, {"_id": 3}, {"_id": 3}], ordered=False)
        details = ctx.exception.details
        self.assertEqual(details["nInserted"], 2)
        self.assertEqual([(e["index"], e["code"]) for e in details["writeErrors"]], [(1, 11000), (3, 11000)])
        self.assertEqual(details["writeErrors"][0]["keyValue"], {"_id": 2})
        self.assertEqual(sorted(d["_id"] for d in coll.find()), [1, 2, 3])

    def test_find_sort_skip_projection_counts(self):
        coll = self.client.pyconf.items
        coll.insert_many([{"_id": i, "g": i % 3, "pad": "x" * 10} for i in range(20)])
        got = list(coll.find({"g": {"$in": [1, 2]}}, {"pad": 0}).sort([("g", -1), ("_id", 1)]).skip(2).limit(3))
        self.assertEqual(got, [{"_id": 8, "g": 2}, {"_id": 11, "g": 2}, {"_id": 14, "g": 2}])
        self.assertEqual(coll.estimated_document_count(), 20)
        self.assertEqual(coll.count_documents({"g": 0}), 7)
        self.assertEqual(len(list(coll.find().batch_size(3))), 20)
        sample = list(coll.aggregate([{"$sample": {"size": 5}}, {"$project": {"_id": 1}}, {"$sort": {"_id": 1}}]))
        self.assertEqual(len({d["_id"] for d in sample}), 5)
        with self.assertRaises(OperationFailure) as ctx:
            list(coll.find({"g": {"$mod": [2, 0]}}))
        self.assertEqual(ctx.exception.code, 2)

    def test_auth_plain_with_binary_payload(self):
        server = DevServer("--user", "ann", "--password", "pa:ss@w")
        try:
            ok = client(server.uri("directConnection=true&authMechanism=PLAIN", "ann:pa%3Ass%40w@"))
            self.assertEqual(ok.admin.command("ping")["ok"], 1.0)
            ok.close()
            bad = client(server.uri("directConnection=true&authMechanism=PLAIN", "ann:wrong@"))
            with self.assertRaises(OperationFailure) as ctx:
                bad.admin.command("ping")
            self.assertEqual(ctx.exception.code, 18)
            bad.close()
            anon = client(server.uri("directConnection=true"))
            with self.assertRaises(OperationFailure) as ctx:
                anon.app.c.find_one()
            self.assertEqual(ctx.exception.code, 13)
            anon.close()
        finally:
            self.assertEqual(server.stop()[0], 0)

    def test_change_stream_token_lookup_and_history_lost(self):
        db = self.client.pystream
        with db.watch(full_document="updateLookup", max_await_time_ms=50) as stream:
            start = stream.resume_token
            self.assertIsNotNone(start)  # before any event
            db.c.insert_one({"_id": 1, "v": 1})
            db.c.update_one({"_id": 1}, {"$set": {"v": 2}})
            events = []
            while len(events) < 2:
                ev = stream.try_next()
                if ev is not None:
                    events.append(ev)
        self.assertEqual([e["operationType"] for e in events], ["insert", "update"])
        self.assertEqual(events[1]["fullDocument"], {"_id": 1, "v": 2})
        self.assertEqual(events[1]["updateDescription"]["updatedFields"], {"v": 2})
        self.assertEqual(events[1]["ns"], {"db": "pystream", "coll": "c"})

        self.client.admin.command("devserverTruncateOplog", 1)
        with self.assertRaises(OperationFailure) as ctx:
            with db.watch(resume_after=start, max_await_time_ms=50) as lost:
                lost.try_next()
        self.assertEqual(ctx.exception.code, 286)
        self.assertIn("ChangeStreamHistoryLost", str(ctx.exception.details))

    def test_get_more_waits_for_a_change(self):
        db = self.client.pywait
        with db.watch(max_await_time_ms=10000) as stream:
            timer = threading.Timer(0.2, lambda: db.c.insert_one({"_id": "late"}))
            timer.start()
            ev = stream.try_next()  # one getMore, parked until the insert
            timer.join()
        self.assertIsNotNone(ev)
        self.assertEqual(ev["documentKey"], {"_id": "late"})

    def test_fail_command_and_fail_document_write(self):
        admin = self.client.admin
        admin.command({"configureFailPoint": "failCommand", "mode": {"times": 1},
                       "data": {"failCommands": ["find"], "errorCode": 2, "errorLabels": ["X"]}})
        with self.assertRaises(OperationFailure) as ctx:
            self.client.pyfault.c.find_one()
        self.assertEqual(ctx.exception.code, 2)
        self.assertTrue(ctx.exception.has_error_label("X"))
        self.assertIsNone(self.client.pyfault.c.find_one())

        admin.command({"configureFailPoint": "failCommand", "mode": {"times": 1},
                       "data": {"failCommands": ["ping"], "closeConnection": True}})
        with self.assertRaises(AutoReconnect):
            admin.command("ping")
        self.assertEqual(admin.command("ping")["ok"], 1.0)

        admin.command({"configureFailPoint": "failDocumentWrite", "mode": "alwaysOn",
                       "data": {"filter": {"_id": {"$gte": 3}}, "errorCode": 66, "errmsg": "no"}})
        try:
            with self.assertRaises(BulkWriteError) as ctx:
                self.client.pyfault.d.insert_many([{"_id": i} for i in range(5)], ordered=False)
            errors = ctx.exception.details["writeErrors"]
            self.assertEqual([(e["index"], e["code"], e["errmsg"]) for e in errors], [(3, 66, "no"), (4, 66, "no")])
        finally:
            admin.command({"configureFailPoint": "failDocumentWrite", "mode": "off"})

    def test_unknown_command_and_operator(self):
        with self.assertRaises(OperationFailure) as ctx:
            self.client.admin.command("flyToTheMoon")
        self.assertEqual(ctx.exception.code, 59)
        with self.assertRaises(OperationFailure) as ctx:
            self.client.pyx.c.update_one({"_id": 1}, {"$push": {"a": 1}})
        self.assertEqual(ctx.exception.code, 2)

    def test_raw_bson_kept_byte_for_byte(self):
        raw = bson.encode({"_id": 7, "b": 1.5, "a": [1, {"z": None}], "s": "é"})
        coll = self.client.pyraw.get_collection(
            "c", codec_options=bson.codec_options.CodecOptions(document_class=bson.raw_bson.RawBSONDocument))
        coll.insert_one(bson.raw_bson.RawBSONDocument(raw))
        self.assertEqual(coll.find_one({"_id": 7}).raw, raw)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
