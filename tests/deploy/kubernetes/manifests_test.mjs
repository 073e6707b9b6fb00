// The Kubernetes example under deploy/kubernetes: every document of every YAML
// file there must be a valid object of the Kubernetes API (the schemas that
// kubernetes-models generates from the API's OpenAPI definitions, with fields
// the schemas do not know rejected, as `kubectl apply` does by default), and
// the snapshot Jobs must fit together: one owner, helpers that join it on the
// same run id and configuration, credentials only from a Secret, enough memory
// for the configured workers, probes on the metrics port, a writable
// dead-letter directory. Each check is also run against a broken copy, which
// it must reject.
//
// Usage: node manifests_test.mjs <deploy/kubernetes folder> <folder with node_modules>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

const [manifestDir, modules] = process.argv.slice(2);
if (!manifestDir || !modules) {
  throw new Error('usage: node manifests_test.mjs <deploy/kubernetes folder> <folder with node_modules>');
}
const requireInstalled = createRequire(path.join(path.resolve(modules), 'package.json'));
const YAML = requireInstalled('yaml');

// ---------------------------------------------------------------- parsing

// Kubernetes reads YAML 1.1: unquoted on/off/yes/no are booleans there and
// 22:22 is a number, so parsing by 1.2 rules would let such values through.
function parseManifests(text, where) {
  const out = [];
  for (const doc of YAML.parseAllDocuments(text, { version: '1.1', uniqueKeys: true })) {
    if (doc.errors.length) {
      throw new Error(`${where}: ${doc.errors.map((e) => e.message).join('; ')}`);
    }
    const value = doc.toJS();
    if (value !== null && value !== undefined) out.push(value);
  }
  return out;
}

function loadManifests(dir) {
  const files = fs.readdirSync(dir).filter((f) => /\.ya?ml$/.test(f)).sort();
  return files.flatMap((file) =>
    parseManifests(fs.readFileSync(path.join(dir, file), 'utf8'), file).map((doc) => ({ file, doc })));
}

// ---------------------------------------------------------------- schemas

function modelFor(doc) {
  if (typeof doc.apiVersion !== 'string' || typeof doc.kind !== 'string') return null;
  try {
    return requireInstalled(`kubernetes-models/${doc.apiVersion}/${doc.kind}`)[doc.kind] ?? null;
  } catch (e) {
    if (e.code === 'MODULE_NOT_FOUND' || e.code === 'ERR_PACKAGE_PATH_NOT_EXPORTED') return null;
    throw e;
  }
}

// The generated validators read every property their schema declares (and
// every entry of a map), so a property of the document that the validator
// never read is one the schema does not have: a misspelled or misplaced
// field, which the API server refuses. Kinds with free-form fields (a
// CustomResourceDefinition's schema, say) would need an exception here.
function trackReads(root) {
  const objects = [];
  const proxies = new WeakMap();
  const wrap = (value, at) => {
    if (value === null || typeof value !== 'object') return value;
    if (proxies.has(value)) return proxies.get(value);
    const reads = new Set();
    objects.push({ at, value, reads });
    const proxy = new Proxy(value, {
      get(target, key, receiver) {
        const v = Reflect.get(target, key, receiver);
        if (typeof key !== 'string') return v;
        reads.add(key);
        return Object.hasOwn(target, key) ? wrap(v, `${at}/${key}`) : v;
      },
      has(target, key) {
        if (typeof key === 'string') reads.add(key);
        return Reflect.has(target, key);
      },
    });
    proxies.set(value, proxy);
    return proxy;
  };
  const unread = () =>
    objects.filter(({ value }) => !Array.isArray(value))
      .flatMap(({ at, value, reads }) => Object.keys(value).filter((k) => !reads.has(k)).map((k) => `${at}/${k}`));
  return { proxy: wrap(root, ''), unread };
}

function schemaProblems(doc) {
  const Model = modelFor(doc);
  if (!Model) return [`no Kubernetes schema for apiVersion ${doc.apiVersion} kind ${doc.kind}`];
  const problems = [];
  const { proxy, unread } = trackReads(doc);
  try {
    Model.prototype.validate.call(proxy);
  } catch (e) {
    if (!Array.isArray(e.errors)) throw e;
    problems.push(e.message);
  }
  for (const field of unread()) problems.push(`unknown field ${field}`);
  return problems;
}

// What the API server checks beyond the schemas and these files could get wrong.
const dnsLabel = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/;
const dnsSubdomain = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$/;
const labelValue = /^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$/;
const dataKey = /^[-._a-zA-Z0-9]+$/;

function nameProblems(doc) {
  const problems = [];
  const name = doc.metadata?.name;
  // A Job's name also becomes a label value of its pods.
  const maxName = doc.kind === 'Job' ? 63 : 253;
  if (typeof name !== 'string' || !dnsSubdomain.test(name) || name.length > maxName) {
    problems.push(`invalid metadata.name ${JSON.stringify(name)}`);
  }
  for (const meta of [doc.metadata, doc.spec?.template?.metadata]) {
    for (const [k, v] of Object.entries(meta?.labels ?? {})) {
      if (typeof v !== 'string' || v.length > 63 || !labelValue.test(v)) {
        problems.push(`invalid value of label ${k}: ${JSON.stringify(v)}`);
      }
    }
  }
  for (const c of doc.spec?.template?.spec?.containers ?? []) {
    if (typeof c.name !== 'string' || !dnsLabel.test(c.name)) problems.push(`invalid container name ${c.name}`);
  }
  for (const k of [...Object.keys(doc.data ?? {}), ...Object.keys(doc.stringData ?? {})]) {
    if (!dataKey.test(k)) problems.push(`invalid ${doc.kind} key ${k}`);
  }
  return problems;
}

// ---------------------------------------------------------------- how the snapshot Jobs fit

// A container running ferrolt, and its arguments after the program name.
function ferroltArgv(container) {
  const argv = [...(container.command ?? []), ...(container.args ?? [])];
  if (argv.length && path.posix.basename(argv[0]) === 'ferrolt') return argv.slice(1);
  if (!container.command && /ferrolt/.test(container.image ?? '')) return argv;
  return null;
}

const envName = (flag) => `FERROLT_${flag.toUpperCase().replaceAll('-', '_')}`;
const truthy = (v) => ['true', '1', 't'].includes(String(v).toLowerCase());

// The environment a container starts with, each variable with where it comes from.
function effectiveEnv(container, configMaps, problems, who) {
  const env = new Map();
  for (const from of container.envFrom ?? []) {
    const prefix = from.prefix ?? '';
    if (from.configMapRef) {
      const data = configMaps.get(from.configMapRef.name);
      if (!data) {
        problems.push(`${who}: envFrom ConfigMap ${from.configMapRef.name} is not in ${manifestDir}`);
        continue;
      }
      for (const [key, value] of Object.entries(data)) {
        env.set(prefix + key, { source: `configmap ${from.configMapRef.name}/${key}`, value });
      }
    }
    if (from.secretRef) {
      problems.push(`${who}: envFrom Secret ${from.secretRef.name}: name each secret variable with secretKeyRef`);
    }
  }
  for (const e of container.env ?? []) {
    if (e.valueFrom?.secretKeyRef) {
      const { name, key } = e.valueFrom.secretKeyRef;
      env.set(e.name, { source: `secret ${name}/${key}`, secret: { name, key } });
    } else if (e.valueFrom?.configMapKeyRef) {
      const { name, key } = e.valueFrom.configMapKeyRef;
      env.set(e.name, { source: `configmap ${name}/${key}`, value: configMaps.get(name)?.[key] });
    } else if (e.valueFrom) {
      env.set(e.name, { source: `field ${JSON.stringify(e.valueFrom)}` });
    } else {
      env.set(e.name, { source: 'literal', value: e.value ?? '' });
    }
  }
  return env;
}

// An option as ferrolt resolves it: a flag wins, then a non-empty variable.
function option(proc, flag, boolean = false) {
  for (let i = 0; i < proc.argv.length; i++) {
    const a = proc.argv[i];
    if (a === `--${flag}`) {
      if (boolean) return { source: 'flag', value: 'true' };
      return { source: 'flag', value: proc.argv[i + 1] };
    }
    if (a.startsWith(`--${flag}=`)) return { source: 'flag', value: a.slice(flag.length + 3) };
  }
  const e = proc.env.get(envName(flag));
  if (e && (e.secret || e.value !== '')) return e;
  return null;
}

function bytes(quantity) {
  const m = /^([0-9.]+)(Ki|Mi|Gi|Ti|k|M|G|T)?$/.exec(String(quantity));
  if (!m) return NaN;
  const unit = { Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40, k: 1e3, M: 1e6, G: 1e9, T: 1e12 };
  return Number(m[1]) * (m[2] ? unit[m[2]] : 1);
}

// Documents in flight of one snapshot process, per worker at most: the
// read-ahead queue and the driver's reply (16 MiB + 3 x 4 MiB) and the write
// batch with its encoded command (2 x 16 MiB); 480 MiB at the default 8.
const snapshotBytesPerWorker = 60 * 2 ** 20;
const credentialURI = /[a-z][a-z0-9+.-]*:\/\/[^/\s@]+@/i;
const secretName = /PASSWORD|SECRET|TOKEN/i;
const secretOptions = ['source-uri', 'destination-password'];

function jobProblems(docs) {
  const problems = [];
  const configMaps = new Map(docs.filter((d) => d.kind === 'ConfigMap').map((d) => [d.metadata?.name, d.data ?? {}]));
  const secrets = new Map(docs.filter((d) => d.kind === 'Secret')
    .map((d) => [d.metadata?.name, { ...(d.data ?? {}), ...(d.stringData ?? {}) }]));

  // Credentials nowhere but in Secrets, which here are templates only.
  for (const d of docs) {
    if (d.kind === 'ConfigMap') {
      for (const [k, v] of Object.entries(d.data ?? {})) {
        if (credentialURI.test(String(v))) problems.push(`ConfigMap ${d.metadata?.name}: ${k} holds a URI with credentials`);
        if (secretName.test(k)) problems.push(`ConfigMap ${d.metadata?.name}: ${k} belongs in a Secret`);
      }
    }
    if (d.kind === 'Secret') {
      if (d.data) problems.push(`Secret ${d.metadata?.name}: a template holds placeholders in stringData, not data`);
      for (const [k, v] of Object.entries(d.stringData ?? {})) {
        if (!String(v).includes('REPLACE_ME')) problems.push(`Secret ${d.metadata?.name}: ${k} is not a REPLACE_ME placeholder`);
      }
    }
  }

  const procs = [];
  for (const job of docs.filter((d) => d.kind === 'Job')) {
    const pod = job.spec?.template?.spec ?? {};
    for (const container of pod.containers ?? []) {
      const argv = ferroltArgv(container);
      if (!argv) continue;
      const who = `Job ${job.metadata?.name} container ${container.name}`;
      const proc = { job, pod, container, argv, who };
      proc.env = effectiveEnv(container, configMaps, problems, who);
      proc.join = truthy(option(proc, 'join', true)?.value ?? 'false');
      procs.push(proc);
      for (const e of container.env ?? []) {
        if (e.value !== undefined && credentialURI.test(String(e.value))) problems.push(`${who}: ${e.name} holds a URI with credentials`);
        if (e.value !== undefined && secretName.test(e.name)) problems.push(`${who}: ${e.name} is set inline; use secretKeyRef`);
      }
      for (const a of argv) if (credentialURI.test(a)) problems.push(`${who}: an argument holds a URI with credentials`);
    }
  }

  const owners = procs.filter((p) => !p.join);
  const helpers = procs.filter((p) => p.join);
  if (owners.length !== 1) problems.push(`expected one owner process (ferrolt snapshot without --join), found ${owners.length}`);
  if (helpers.length < 1) problems.push('expected a Job of helpers (ferrolt snapshot --join), found none');

  for (const p of procs) {
    if (p.argv[0] !== 'snapshot') problems.push(`${p.who}: runs ${JSON.stringify(p.argv[0])}, not snapshot`);
    const spec = p.job.spec ?? {};
    if (p.join) {
      const parallelism = spec.parallelism ?? 1;
      if (parallelism < 2) problems.push(`${p.who}: a helpers Job with parallelism ${parallelism} spreads nothing`);
      // Each helper exits 0 once the work is gone, so every helper is one completion.
      if (spec.completions !== undefined && spec.completions !== null && spec.completions !== parallelism) {
        problems.push(`${p.who}: completions ${spec.completions} differs from parallelism ${parallelism}`);
      }
    } else if ((spec.parallelism ?? 1) !== 1 || (spec.completions ?? 1) !== 1) {
      problems.push(`${p.who}: the owner Job must run one pod (parallelism and completions 1)`);
    }
    if (!['OnFailure', 'Never'].includes(p.pod.restartPolicy)) {
      problems.push(`${p.who}: restartPolicy ${p.pod.restartPolicy} does not fit a Job`);
    }

    for (const flag of secretOptions) {
      const o = option(p, flag);
      if (!o?.secret) {
        problems.push(`${p.who}: --${flag} must come from a Secret via secretKeyRef, not ${o ? o.source : 'nowhere'}`);
      } else if (secrets.has(o.secret.name) && !(o.secret.key in secrets.get(o.secret.name))) {
        problems.push(`${p.who}: Secret ${o.secret.name} has no key ${o.secret.key}`);
      } else if (!secrets.has(o.secret.name)) {
        problems.push(`${p.who}: Secret ${o.secret.name} has no template in ${manifestDir}`);
      }
    }

    const limit = p.container.resources?.limits?.memory;
    const workers = Number(option(p, 'snapshot-workers-per-collection')?.value ?? 8);
    if (limit === undefined) {
      problems.push(`${p.who}: no memory limit`);
    } else if (!(bytes(limit) > workers * snapshotBytesPerWorker)) {
      problems.push(`${p.who}: memory limit ${limit} is not above ${workers} workers x 60 MiB of documents in flight`);
    }

    if (truthy(option(p, 'observability-metrics-enabled')?.value ?? 'true')) {
      const address = option(p, 'observability-metrics-address')?.value ?? ':9090';
      const port = Number(address.slice(address.lastIndexOf(':') + 1));
      const probe = p.container.livenessProbe?.httpGet;
      const named = (p.container.ports ?? []).find((cp) => cp.name === probe?.port);
      const probePort = named ? named.containerPort : Number(probe?.port);
      if (probe?.path !== '/healthz' || probePort !== port) {
        problems.push(`${p.who}: the liveness probe must ask /healthz on the metrics port ${port}`);
      }
      const scrape = p.job.spec?.template?.metadata?.annotations?.['prometheus.io/port'];
      if (scrape !== undefined && Number(scrape) !== port) {
        problems.push(`${p.who}: prometheus.io/port ${scrape} is not the metrics port ${port}`);
      }
    }

    if (p.container.securityContext?.readOnlyRootFilesystem) {
      const dir = path.posix.resolve(p.container.workingDir ?? '/', option(p, 'deadletter-path')?.value ?? 'dlq');
      const writable = (p.container.volumeMounts ?? []).some((m) =>
        !m.readOnly && (dir === m.mountPath || dir.startsWith(`${m.mountPath.replace(/\/$/, '')}/`)));
      if (!writable) problems.push(`${p.who}: dead-letter directory ${dir} is on the read-only root filesystem`);
    }
  }

  // Helpers work on the owner's plan: the same run id from one place, and
  // the same image, arguments and settings apart from --join.
  const runIDs = procs.map((p) => option(p, 'run-id'));
  for (const [i, r] of runIDs.entries()) {
    if (!r?.value) problems.push(`${procs[i].who}: no run id`);
    else if (!r.source.startsWith('configmap ')) problems.push(`${procs[i].who}: the run id comes from ${r.source}, not the shared ConfigMap`);
  }
  if (new Set(runIDs.map((r) => `${r?.source} = ${r?.value}`)).size > 1) {
    problems.push(`owner and helpers differ in run id: ${runIDs.map((r) => `${r?.source} = ${r?.value}`).join(', ')}`);
  }
  const settings = (p) => JSON.stringify({
    image: p.container.image,
    argv: p.argv.filter((a) => !/^--join(=|$)/.test(a)),
    env: [...p.env].filter(([k]) => k !== 'FERROLT_JOIN').sort(([a], [b]) => a.localeCompare(b)),
  });
  for (const p of procs.slice(1)) {
    if (settings(p) !== settings(procs[0])) {
      problems.push(`${p.who} and ${procs[0].who} differ in image, arguments or settings besides --join`);
    }
  }
  return problems;
}

// ---------------------------------------------------------------- the tests

const manifests = loadManifests(manifestDir);
const docs = () => structuredClone(manifests.map(({ doc }) => doc));
const find = (all, kind, name) => {
  const d = all.find((x) => x.kind === kind && x.metadata?.name === name);
  assert.ok(d, `${kind} ${name} is in ${manifestDir}`);
  return d;
};
const container = (job) => job.spec.template.spec.containers[0];

test('the example has its ConfigMap, Secret template and both Jobs', () => {
  const kinds = manifests.map(({ doc }) => `${doc.kind}/${doc.metadata?.name}`).sort();
  assert.deepEqual(kinds, [
    'ConfigMap/ferrolt-snapshot', 'Job/ferrolt-snapshot-helpers', 'Job/ferrolt-snapshot-owner',
    'Secret/ferrolt-credentials',
  ]);
});

test('every document is a valid Kubernetes object', () => {
  for (const { file, doc } of manifests) {
    const where = `${file}: ${doc.kind} ${doc.metadata?.name}`;
    assert.deepEqual(schemaProblems(doc), [], where);
    assert.deepEqual(nameProblems(doc), [], where);
  }
});

test('the snapshot Jobs fit together', () => {
  assert.deepEqual(jobProblems(docs()), []);
});

test('the schemas reject broken documents', () => {
  const cases = [
    ['a count that is not a number', /\/spec\/parallelism must be integer/,
      (all) => { find(all, 'Job', 'ferrolt-snapshot-helpers').spec.parallelism = 'two'; }],
    ['a pod without containers', /spec\/template\/spec must have required property containers/,
      (all) => { delete find(all, 'Job', 'ferrolt-snapshot-owner').spec.template.spec.containers; }],
    ['a misspelled field', /unknown field \/spec\/parallellism/,
      (all) => {
        const spec = find(all, 'Job', 'ferrolt-snapshot-helpers').spec;
        spec.parallellism = spec.parallelism;
        delete spec.parallelism;
      }],
    ['a field one level too deep', /unknown field \/spec\/template\/spec\/containers\/0\/resources\/memory/,
      (all) => { container(find(all, 'Job', 'ferrolt-snapshot-owner')).resources.memory = '1Gi'; }],
    ['an environment value that is not a string', /env\/2\/value must be string/,
      (all) => { container(find(all, 'Job', 'ferrolt-snapshot-helpers')).env.push({ name: 'FERROLT_JOIN', value: true }); }],
    ['a malformed quantity', /limits\/memory must match format "quantity"/,
      (all) => { container(find(all, 'Job', 'ferrolt-snapshot-owner')).resources.limits.memory = '1 GB'; }],
    ['a restart policy a pod does not have', /restartPolicy must be equal to one of the allowed values/,
      (all) => { find(all, 'Job', 'ferrolt-snapshot-owner').spec.template.spec.restartPolicy = 'Sometimes'; }],
    ['a kind the API does not have', /no Kubernetes schema for apiVersion batch\/v1 kind Jobs/,
      (all) => { find(all, 'Job', 'ferrolt-snapshot-owner').kind = 'Jobs'; }],
  ];
  for (const [what, expected, breakIt] of cases) {
    const all = docs();
    breakIt(all);
    const problems = all.flatMap((d) => [...schemaProblems(d), ...nameProblems(d)]);
    assert.ok(problems.some((p) => expected.test(p)), `${what}: expected ${expected}, got ${JSON.stringify(problems)}`);
  }
});

test('YAML is read as Kubernetes reads it', () => {
  // Unquoted "on" is a boolean in YAML 1.1, which a ConfigMap does not take.
  const [cm] = parseManifests('apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x}\ndata:\n  FERROLT_JOIN: on\n', 'text');
  assert.equal(cm.data.FERROLT_JOIN, true);
  assert.match(schemaProblems(cm).join('\n'), /data\/FERROLT_JOIN must be string/);
  assert.throws(() => parseManifests('kind: ConfigMap\nkind: Secret\n', 'text'), /unique|duplicate/i);
  const names = nameProblems({ kind: 'Job', metadata: { name: 'Ferrolt_Owner', labels: { run: 'shop 2024' } } });
  assert.equal(names.length, 2, JSON.stringify(names));
});

test('the Jobs check rejects a broken setup', () => {
  const owner = (all) => find(all, 'Job', 'ferrolt-snapshot-owner');
  const helpers = (all) => find(all, 'Job', 'ferrolt-snapshot-helpers');
  const configMap = (all) => find(all, 'ConfigMap', 'ferrolt-snapshot').data;
  const cases = [
    ['FERROLT_JOIN in the shared ConfigMap', /expected one owner process .* found 0/,
      (all) => { configMap(all).FERROLT_JOIN = 'true'; }],
    ['helpers without --join', /expected one owner process .* found 2/,
      (all) => { container(helpers(all)).args = ['snapshot']; }],
    ['an owner given --join', /expected one owner process .* found 0/,
      (all) => { container(owner(all)).args.push('--join'); }],
    ['a second owner pod', /the owner Job must run one pod/,
      (all) => { owner(all).spec.parallelism = 2; }],
    ['helpers on a run id of their own', /helpers.* the run id comes from literal|differ in run id/,
      (all) => { container(helpers(all)).env.push({ name: 'FERROLT_RUN_ID', value: 'shop-2025' }); }],
    ['helpers with a --run-id flag', /differ in run id/,
      (all) => { container(helpers(all)).args.push('--run-id=shop-2025'); }],
    ['a source URI inline', /--source-uri must come from a Secret via secretKeyRef, not literal|holds a URI with credentials/,
      (all) => {
        const env = container(owner(all)).env;
        env[env.findIndex((e) => e.name === 'FERROLT_SOURCE_URI')] =
          { name: 'FERROLT_SOURCE_URI', value: 'mongodb://admin:hunter2@mongo-0:27017' };
      }],
    ['a password in the ConfigMap', /FERROLT_CHECKPOINT_PASSWORD belongs in a Secret/,
      (all) => { configMap(all).FERROLT_CHECKPOINT_PASSWORD = 'hunter2'; }],
    ['credentials in the destination URI', /FERROLT_DESTINATION_URI holds a URI with credentials/,
      (all) => { configMap(all).FERROLT_DESTINATION_URI = 'mongodb://ferrolt:hunter2@proxy:27017'; }],
    ['a Secret template with a real value', /FERROLT_DESTINATION_PASSWORD is not a REPLACE_ME placeholder/,
      (all) => { find(all, 'Secret', 'ferrolt-credentials').stringData.FERROLT_DESTINATION_PASSWORD = 'hunter2'; }],
    ['a secret key the Secret lacks', /Secret ferrolt-credentials has no key FERROLT_DEST_PASSWORD/,
      (all) => {
        const e = container(owner(all)).env.find((x) => x.name === 'FERROLT_DESTINATION_PASSWORD');
        e.valueFrom.secretKeyRef.key = 'FERROLT_DEST_PASSWORD';
      }],
    ['helpers with too little memory', /helpers.*memory limit 256Mi is not above 8 workers/,
      (all) => { container(helpers(all)).resources.limits.memory = '256Mi'; }],
    ['more workers than the memory limit holds', /memory limit 1Gi is not above 32 workers/,
      (all) => { configMap(all).FERROLT_SNAPSHOT_WORKERS_PER_COLLECTION = '32'; }],
    ['a probe on another port', /liveness probe must ask \/healthz on the metrics port 9090/,
      (all) => { container(owner(all)).livenessProbe.httpGet.port = 8080; }],
    ['metrics moved without the probes', /liveness probe must ask \/healthz on the metrics port 9464/,
      (all) => { configMap(all).FERROLT_OBSERVABILITY_METRICS_ADDRESS = ':9464'; }],
    ['helpers on another image', /differ in image, arguments or settings/,
      (all) => { container(helpers(all)).image = 'registry.example.com/ferrolt:1.0.1'; }],
    ['no volume for dead letters', /dead-letter directory \/var\/lib\/ferrolt\/dlq is on the read-only root filesystem/,
      (all) => { container(helpers(all)).volumeMounts = []; }],
  ];
  for (const [what, expected, breakIt] of cases) {
    const all = docs();
    breakIt(all);
    const problems = jobProblems(all);
    assert.ok(problems.some((p) => expected.test(p)), `${what}: expected ${expected}, got ${JSON.stringify(problems)}`);
  }
});
