// The dev server as the Node.js MongoDB driver sees it: handshake, PLAIN,
// client.bulkWrite (ops and nsInfo as document sequences), watch() with
// resume, fault injection. A change stream here watches writes made by
// pymongo, another driver.
//
// Usage: node node_conformance.mjs <ferrolt-devserver> <folder with node_modules>
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import readline from 'node:readline';

const [binary, modules] = process.argv.slice(2);
const { MongoClient, MongoServerError, MongoClientBulkWriteError } =
    createRequire(`${modules}/`)('mongodb');

async function startServer(...args) {
  const proc = spawn(binary, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'ignore'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`devserver exited with ${code}`)));
  });
  assert.match(first, /^ready on /);
  const address = first.slice('ready on '.length).trim();
  return {
    address,
    async stop() {
      const exited = new Promise((resolve) => proc.once('exit', resolve));
      proc.kill('SIGTERM');
      assert.equal(await exited, 0);
    },
  };
}

const opts = { serverSelectionTimeoutMS: 5000, connectTimeoutMS: 5000 };
let server;
let client;

before(async () => {
  server = await startServer();
  client = new MongoClient(`mongodb://${server.address}/?replicaSet=rs0`, opts);
  await client.connect();
});

after(async () => {
  await client.close();  // sends endSessions with moreToCome
  await server.stop();
});

test('handshake with replicaSet and directConnection', async () => {
  for (const uri of [`mongodb://${server.address}/?replicaSet=rs0`,
                     `mongodb://${server.address}/?directConnection=true`]) {
    const c = new MongoClient(uri, opts);
    const hello = await c.db('admin').command({ hello: 1 });
    assert.equal(hello.setName, 'rs0');
    assert.equal(hello.isWritablePrimary, true);
    assert.equal((await c.db('admin').command({ ping: 1 })).ok, 1);
    await c.close();
  }
});

test('PLAIN authentication', async () => {
  const secured = await startServer('--user', 'nu', '--password', 'p@ss');
  try {
    const good = new MongoClient(
        `mongodb://nu:p%40ss@${secured.address}/?directConnection=true&authMechanism=PLAIN`, opts);
    assert.equal((await good.db('admin').command({ ping: 1 })).ok, 1);
    await good.close();
    const bad = new MongoClient(
        `mongodb://nu:nope@${secured.address}/?directConnection=true&authMechanism=PLAIN`, opts);
    await assert.rejects(bad.db('admin').command({ ping: 1 }), (e) => e.code === 18);
    await bad.close();
  } finally {
    await secured.stop();
  }
});

test('client.bulkWrite across namespaces with per-operation results', async () => {
  await client.db('nb').collection('a').insertOne({ _id: 1, v: 0 });
  const result = await client.bulkWrite([
    { namespace: 'nb.a', name: 'insertOne', document: { _id: 2 } },
    { namespace: 'nb.a', name: 'replaceOne', filter: { _id: 1 }, replacement: { v: 1 } },
    { namespace: 'nb.b', name: 'replaceOne', filter: { _id: 'k' }, replacement: { v: 2 }, upsert: true },
    { namespace: 'nb.a', name: 'deleteOne', filter: { _id: 2 } },
  ], { verboseResults: true, ordered: true });
  assert.equal(result.insertedCount, 1);
  assert.equal(result.matchedCount, 1);
  assert.equal(result.modifiedCount, 1);
  assert.equal(result.upsertedCount, 1);
  assert.equal(result.deletedCount, 1);
  assert.deepEqual(result.updateResults.get(2).upsertedId, 'k');
  assert.deepEqual(await client.db('nb').collection('b').findOne({ _id: 'k' }), { _id: 'k', v: 2 });

  await assert.rejects(
      client.bulkWrite([
        { namespace: 'nb.a', name: 'insertOne', document: { _id: 1 } },
        { namespace: 'nb.a', name: 'insertOne', document: { _id: 3 } },
      ], { ordered: false }),
      (e) => {
        assert.ok(e instanceof MongoClientBulkWriteError, e);
        assert.equal(e.writeErrors.get(0).code, 11000);
        assert.equal(e.partialResult.insertedCount, 1);
        return true;
      });
});

test('find with sort, skip, projection and estimated count', async () => {
  const coll = client.db('nf').collection('c');
  await coll.insertMany([...Array(10).keys()].map((i) => ({ _id: i, g: i % 2, pad: 'x' })));
  const got = await coll.find({ g: 1 }, { projection: { pad: 0 }, sort: { _id: -1 }, skip: 1, limit: 2 })
      .toArray();
  assert.deepEqual(got, [{ _id: 7, g: 1 }, { _id: 5, g: 1 }]);
  assert.equal(await coll.estimatedDocumentCount(), 10);
  assert.equal(await coll.countDocuments({ g: 0 }), 5);
});

function pymongoWrites(uri) {
  const script = `
import pymongo
c = pymongo.MongoClient(${JSON.stringify(uri)}, serverSelectionTimeoutMS=5000)
coll = c.nw.c
coll.insert_one({"_id": 1, "a": 1})
coll.update_one({"_id": 1}, {"$set": {"a": 2}})
coll.replace_one({"_id": 1}, {"b": 3})
coll.insert_one({"_id": 2})
coll.delete_one({"_id": 1})
c.close()
`;
  const r = spawnSync('/usr/bin/python3', ['-c', script], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

async function collect(stream, n) {
  const events = [];
  while (events.length < n) {
    const ev = await stream.tryNext();
    if (ev !== null) events.push({ ev, token: stream.resumeToken });
  }
  return events;
}

test('watch() sees another driver\'s writes in order and resumes without loss', async () => {
  const db = client.db('nw');
  const stream = db.watch([], { maxAwaitTimeMS: 50 });
  await stream.tryNext();  // opens the cursor
  assert.ok(stream.resumeToken, 'a token before any event');
  pymongoWrites(`mongodb://${server.address}/?replicaSet=rs0`);
  const events = await collect(stream, 5);
  await stream.close();
  assert.deepEqual(events.map((e) => e.ev.operationType), ['insert', 'update', 'replace', 'insert', 'delete']);
  assert.deepEqual(events[1].ev.updateDescription.updatedFields, { a: 2 });
  assert.deepEqual(events[2].ev.fullDocument, { _id: 1, b: 3 });

  for (let k = 0; k < events.length; k++) {
    const resumed = db.watch([], { maxAwaitTimeMS: 20, resumeAfter: events[k].token });
    const rest = [];
    for (let polls = 0; polls < 3; polls++) {
      let ev;
      while ((ev = await resumed.tryNext()) !== null) rest.push(ev._id._data);
    }
    await resumed.close();
    assert.deepEqual(rest, events.slice(k + 1).map((e) => e.ev._id._data));
  }
});

test('a closed connection during getMore is resumed; history lost is an error', async () => {
  const db = client.db('nr');
  const stream = db.watch([], { maxAwaitTimeMS: 50 });
  await stream.tryNext();
  const start = stream.resumeToken;
  await db.collection('c').insertOne({ _id: 1 });
  await client.db('admin').command({
    configureFailPoint: 'failCommand', mode: { times: 1 },
    data: { failCommands: ['getMore'], closeConnection: true },
  });
  await db.collection('c').insertOne({ _id: 2 });
  const events = await collect(stream, 2);
  await stream.close();
  assert.deepEqual(events.map((e) => e.ev.documentKey._id), [1, 2]);

  await client.db('admin').command({ devserverTruncateOplog: 1 });
  const lost = db.watch([], { maxAwaitTimeMS: 50, resumeAfter: start });
  await assert.rejects(lost.tryNext(), (e) => {
    assert.ok(e instanceof MongoServerError, e);
    assert.equal(e.code, 286);
    assert.equal(e.codeName, 'ChangeStreamHistoryLost');
    return true;
  });
  await lost.close();
});

test('failDocumentWrite fails only the matching bulkWrite operations', async () => {
  await client.db('admin').command({
    configureFailPoint: 'failDocumentWrite', mode: 'alwaysOn',
    data: { filter: { _id: 'bad' }, errorCode: 2, errmsg: 'refused' },
  });
  try {
    await assert.rejects(
        client.bulkWrite([
          { namespace: 'nd.c', name: 'insertOne', document: { _id: 'ok' } },
          { namespace: 'nd.c', name: 'replaceOne', filter: { _id: 'bad' }, replacement: { v: 1 }, upsert: true },
        ], { ordered: false }),
        (e) => {
          assert.equal(e.writeErrors.size, 1);
          assert.equal(e.writeErrors.get(1).code, 2);
          assert.equal(e.writeErrors.get(1).message, 'refused');
          return true;
        });
  } finally {
    await client.db('admin').command({ configureFailPoint: 'failDocumentWrite', mode: 'off' });
  }
  assert.deepEqual(await client.db('nd').collection('c').find().toArray(), [{ _id: 'ok' }]);
});
