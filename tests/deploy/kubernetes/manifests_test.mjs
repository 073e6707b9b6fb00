// The Kubernetes example under deploy/kubernetes: every document of every YAML
// file there must be a valid object of the Kubernetes API (the schemas that
// kubernetes-models generates from the API's OpenAPI definitions, with fields
// the schemas do not know rejected, as `kubectl apply` does by default), and
// the snapshot Jobs must fit together: one owner, helpers that join it on the
// same run id and configuration, credentials only from a Secret, enough memory
// for the configured workers, probes on the metrics port, a writable
// dead-letter directory, and every FERROLT_ variable they get naming an option
// of the operations guide with a value of its type. Each check is also run
// against a broken copy, which it must reject.
//
// Usage: node manifests_test.mjs <deploy/kubernetes folder> <folder with node_modules> <docs/operations.md>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

const [manifestDir, modules, operationsGuide] = process.argv.slice(2);
if (!manifestDir || !modules || !operationsGuide) {
  throw new Error('usage: node manifests_test.mjs <deploy/kubernetes folder> <folder with node_modules> <docs/operations.md>');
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

// ---------------------------------------------------------------- ferrolt's options

// ferrolt ignores an environment variable it has no option for, so a
// misspelled one in a manifest leaves the option at its default without a
// word. The operations guide's options table is generated from the option
// catalogue (a test keeps the two equal), which makes it the list to hold the
// manifests to; the flags of single commands that also read a variable say so
// in their table with "also `FERROLT_...`".

// The lines of a Markdown section, up to the next heading of its level or
// above; lines in fenced code blocks are not headings.
function markdownSection(markdown, heading, where) {
  const lines = markdown.split(/\r?\n/);
  const start = lines.findIndex((l) => l.trimEnd() === heading);
  if (start < 0) throw new Error(`${where}: no section "${heading}"`);
  const level = heading.indexOf(' ');
  let fenced = false;
  let end = lines.length;
  for (let i = start + 1; i < lines.length; i++) {
    if (/^\s*(```|~~~)/.test(lines[i])) fenced = !fenced;
    const h = fenced ? null : /^(#+) /.exec(lines[i]);
    if (h && h[1].length <= level) {
      end = i;
      break;
    }
  }
  return lines.slice(start + 1, end);
}

// A table row's cells; "\|" is a pipe inside a cell.
const tableCells = (line) =>
  line.trim().replace(/^\|/, '').replace(/(?<!\\)\|$/, '').split(/(?<!\\)\|/).map((c) => c.trim());

// Every variable ferrolt reads, with its flag and the type of its value
// (null where the guide gives none).
function parseOperationsGuide(markdown, where) {
  const options = new Map();
  const add = (env, entry) => {
    const known = options.get(env);
    if (known && known.flag !== entry.flag) {
      throw new Error(`${where}: ${env} is the variable of both ${known.flag} and ${entry.flag}`);
    }
    if (!known || known.type === null) options.set(env, entry);
  };

  for (const line of markdownSection(markdown, '### Options', where)) {
    const cells = tableCells(line);
    if (!line.trim().startsWith('|') || !/^`--/.test(cells[0])) continue;
    const flag = /^`(--[a-z0-9-]+)`$/.exec(cells[0])?.[1];
    const env = /^`(FERROLT_[A-Z0-9_]+)`$/.exec(cells[1] ?? '')?.[1];
    const type = /^[a-z]+$/.exec(cells[2] ?? '')?.[0];
    // A row this parser misreads would drop its option from the list.
    if (!flag || !env || !type) throw new Error(`${where}: unreadable row of the options table: ${line}`);
    add(env, { flag, type });
  }
  if (options.size === 0) throw new Error(`${where}: the options table lists no option`);

  let flagVariables = 0;
  for (const line of markdownSection(markdown, '### Flags of single commands', where)) {
    if (!line.trim().startsWith('|')) continue;
    const cells = tableCells(line);
    const flag = /^`(--[a-z0-9-]+)`/.exec(cells[0])?.[1];
    for (const m of line.matchAll(/\balso `(FERROLT_[A-Z0-9_]+)`/g)) {
      if (!flag) throw new Error(`${where}: no flag in a row naming ${m[1]}: ${line}`);
      add(m[1], { flag, type: null });
      flagVariables++;
    }
  }
  if (flagVariables === 0) {
    throw new Error(`${where}: the table of flags of single commands names no environment variable`);
  }
  return options;
}

const durationUnitNanos = { ns: 1, us: 1e3, 'µs': 1e3, 'μs': 1e3, ms: 1e6, s: 1e9, m: 60e9, h: 3600e9 };
const maxInt64 = 2n ** 63n - 1n;

// The nanoseconds of a duration as ferrolt reads one from a variable, or
// NaN. A number without a unit counts nanoseconds there, so "60" is a valid
// 60ns but never what was meant: a unit is required on every number but 0.
function durationNanos(text) {
  const m = /^([-+]?)(.*)$/s.exec(text);
  if (m[2] === '0') return 0;
  const segment = /(\d+(?:\.\d*)?|\.\d+)(ns|us|µs|μs|ms|s|m|h)/y;
  let total = 0;
  let at = 0;
  while (at < m[2].length) {
    segment.lastIndex = at;
    const s = segment.exec(m[2]);
    if (!s) return NaN;
    total += Number(s[1]) * durationUnitNanos[s[2]];
    at = segment.lastIndex;
  }
  // Past the int64 nanoseconds, which hold about 292 years, the value reads as 0.
  if (at === 0 || total > Number(maxInt64)) return NaN;
  return m[1] === '-' ? -total : total;
}

// Why a variable's value is not of its option's type, or null if it is.
function valueProblem(type, text) {
  switch (type) {
    case 'duration':
      return Number.isNaN(durationNanos(text)) ? 'a duration with a unit, like 1m30s, 500ms or 2h' : null;
    case 'integer':
      // A value that does not parse reads as 0, and one with a leading 0 is
      // read as octal (010 is 8), so only plain decimal means what it shows.
      if (!/^[-+]?(0|[1-9][0-9]*)$/.test(text)) return 'a decimal integer';
      return BigInt(text) <= maxInt64 && BigInt(text) >= -maxInt64 - 1n ? null : 'an integer within 64 bits';
    case 'bool':
      // Other words ("yes", "on") read as false.
      return text === 'true' || text === 'false' ? null : '"true" or "false"';
    default:
      return null;
  }
}

// Every FERROLT_ variable any container of the Jobs gets must be one of
// `options`, and a value set in the manifests must be of its option's type.
function optionEnvProblems(docs, options) {
  const problems = [];
  const configMaps = new Map(docs.filter((d) => d.kind === 'ConfigMap').map((d) => [d.metadata?.name, d.data ?? {}]));
  for (const job of docs.filter((d) => d.kind === 'Job')) {
    const pod = job.spec?.template?.spec ?? {};
    for (const c of [...(pod.initContainers ?? []), ...(pod.containers ?? [])]) {
      const who = `Job ${job.metadata?.name} container ${c.name}`;
      // A ConfigMap missing from the folder is jobProblems' to report.
      for (const [name, { source, value }] of effectiveEnv(c, configMaps, [], who)) {
        if (!name.startsWith('FERROLT_')) continue;
        const o = options.get(name);
        if (!o) {
          problems.push(`${who}: ${name} (${source}) is the variable of no ferrolt option in ${operationsGuide}`);
          continue;
        }
        // Secrets and fields are not known here; an empty value leaves the
        // option unset, as if the variable were not there.
        if (value === undefined || value === '') continue;
        const wanted = valueProblem(o.type, String(value));
        if (wanted) problems.push(`${who}: ${name} (${source}) = ${JSON.stringify(value)} is not ${wanted}, as ${o.flag} takes`);
      }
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

const options = parseOperationsGuide(fs.readFileSync(operationsGuide, 'utf8'), operationsGuide);

test('the operations guide yields every option variable with its type', () => {
  // Both tables follow the guide's naming rule, so a cell read from the
  // wrong column would show here.
  for (const [env, { flag }] of options) assert.equal(env, envName(flag.slice(2)), `${flag} in ${operationsGuide}`);
  assert.deepEqual(options.get('FERROLT_SNAPSHOT_CLAIM_TTL'), { flag: '--snapshot-claim-ttl', type: 'duration' });
  assert.deepEqual(options.get('FERROLT_SNAPSHOT_WORKERS_PER_COLLECTION'),
    { flag: '--snapshot-workers-per-collection', type: 'integer' });
  assert.deepEqual(options.get('FERROLT_JOIN'), { flag: '--join', type: 'bool' });
  assert.deepEqual(options.get('FERROLT_SNAPSHOT_PARTITION_STRATEGY'),
    { flag: '--snapshot-partition-strategy', type: 'enum' });
  assert.deepEqual(options.get('FERROLT_RUN_ID'), { flag: '--run-id', type: null });
  assert.deepEqual(options.get('FERROLT_LOG_LEVEL'), { flag: '--log-level', type: null });
  // The status row names FERROLT_RUN_ID only to say it does not apply.
  assert.equal(options.has('FERROLT_OUTPUT'), false);

  const guide = (optionRows, flagRows) => [
    '## Configuration', '', '### Options', '', '| Flag | Environment variable | Type | Default | Commands | Description |',
    '|---|---|---|---|---|---|', ...optionRows, '', '### Flags of single commands', '',
    '| Flag | Commands | Default | Meaning |', '|---|---|---|---|', ...flagRows, '', '## Monitoring', '',
    '| `--not-an-option` | `FERROLT_NOT_AN_OPTION` | text | | run | after the section |',
  ].join('\n');
  const row = '| `--stream-writers` | `FERROLT_STREAM_WRITERS` | integer | `16` | run | a\\|b |';
  const flagRow = '| `--log-level` | all | `info` | one; also `FERROLT_LOG_LEVEL` |';
  assert.deepEqual([...parseOperationsGuide(guide([row], [flagRow]), 'text')], [
    ['FERROLT_STREAM_WRITERS', { flag: '--stream-writers', type: 'integer' }],
    ['FERROLT_LOG_LEVEL', { flag: '--log-level', type: null }],
  ]);
  assert.throws(() => parseOperationsGuide(guide([row], [flagRow]).replace('### Options', '### Settings'), 'text'),
    /no section "### Options"/);
  assert.throws(() => parseOperationsGuide(guide(['| `--stream-writers` | FERROLT_STREAM_WRITERS | integer | |'], [flagRow]), 'text'),
    /unreadable row of the options table/);
  assert.throws(() => parseOperationsGuide(guide([], [flagRow]), 'text'), /lists no option/);
  assert.throws(() => parseOperationsGuide(guide([row], []), 'text'), /names no environment variable/);
});

test('every FERROLT_ variable of the Jobs is an option, with a value of its type', () => {
  assert.deepEqual(optionEnvProblems(docs(), options), []);
});

test('the options check accepts what ferrolt reads as meant', () => {
  const configMap = (all) => find(all, 'ConfigMap', 'ferrolt-snapshot').data;
  const values = [
    ['FERROLT_SNAPSHOT_CLAIM_TTL', ['1m', '500ms', '1m30s', '2h', '1.5h', '90s', '250us', '0']],
    ['FERROLT_SNAPSHOT_WORKERS_PER_COLLECTION', ['1', '32', '0']],
    ['FERROLT_OBSERVABILITY_METRICS_ENABLED', ['true', 'false']],
    // Unchecked types take any text.
    ['FERROLT_SNAPSHOT_PARTITION_STRATEGY', ['ranged']],
    ['FERROLT_LOG_LEVEL', ['debug']],
  ];
  for (const [key, accepted] of values) {
    for (const value of accepted) {
      const all = docs();
      configMap(all)[key] = value;
      assert.deepEqual(optionEnvProblems(all, options), [], `${key} = ${value}`);
    }
  }
});

test('the options check rejects unknown variables and values of the wrong type', () => {
  const owner = (all) => find(all, 'Job', 'ferrolt-snapshot-owner');
  const helpers = (all) => find(all, 'Job', 'ferrolt-snapshot-helpers');
  const configMap = (all) => find(all, 'ConfigMap', 'ferrolt-snapshot').data;
  const renameKey = (data, from, to) => {
    assert.ok(from in data, `${from} is in the ConfigMap`);
    data[to] = data[from];
    delete data[from];
  };
  const cases = [
    ['a misspelled ConfigMap key',
      /owner container ferrolt: FERROLT_SNAPSHOT_CLAIM_TLL \(configmap ferrolt-snapshot\/FERROLT_SNAPSHOT_CLAIM_TLL\) is the variable of no ferrolt option/,
      (all) => renameKey(configMap(all), 'FERROLT_SNAPSHOT_CLAIM_TTL', 'FERROLT_SNAPSHOT_CLAIM_TLL')],
    ['an option name without its prefix part', /FERROLT_WORKERS_PER_COLLECTION .* is the variable of no ferrolt option/,
      (all) => renameKey(configMap(all), 'FERROLT_SNAPSHOT_WORKERS_PER_COLLECTION', 'FERROLT_WORKERS_PER_COLLECTION')],
    ['a misspelled env entry', /helpers container ferrolt: FERROLT_JION \(literal\) is the variable of no ferrolt option/,
      (all) => { container(helpers(all)).env.push({ name: 'FERROLT_JION', value: 'true' }); }],
    ['a misspelled name of a secret variable',
      /owner container ferrolt: FERROLT_DESTINATION_PASSWD \(secret ferrolt-credentials\/FERROLT_DESTINATION_PASSWORD\) is the variable of no ferrolt option/,
      (all) => { container(owner(all)).env.find((e) => e.name === 'FERROLT_DESTINATION_PASSWORD').name = 'FERROLT_DESTINATION_PASSWD'; }],
    ['the prefix twice through envFrom', /FERROLT_FERROLT_RUN_ID \(configmap ferrolt-snapshot\/FERROLT_RUN_ID\) is the variable of no ferrolt option/,
      (all) => { container(owner(all)).envFrom[0].prefix = 'FERROLT_'; }],
    ['an init container with an unknown variable', /owner container wait: FERROLT_WAIT_FOR \(literal\) is the variable of no ferrolt option/,
      (all) => {
        owner(all).spec.template.spec.initContainers = [
          { name: 'wait', image: 'busybox', env: [{ name: 'FERROLT_WAIT_FOR', value: '10s' }] }];
      }],
    ['a duration in words', /FERROLT_SNAPSHOT_CLAIM_TTL \(configmap ferrolt-snapshot\/FERROLT_SNAPSHOT_CLAIM_TTL\) = "1 minute" is not a duration with a unit.*--snapshot-claim-ttl/,
      (all) => { configMap(all).FERROLT_SNAPSHOT_CLAIM_TTL = '1 minute'; }],
    ['a duration without a unit', /FERROLT_SNAPSHOT_CLAIM_TTL .* = "60" is not a duration with a unit/,
      (all) => { configMap(all).FERROLT_SNAPSHOT_CLAIM_TTL = '60'; }],
    ['a duration in days', /FERROLT_SNAPSHOT_CLAIM_TTL .* = "1d" is not a duration with a unit/,
      (all) => { configMap(all).FERROLT_SNAPSHOT_CLAIM_TTL = '1d'; }],
    ['a duration past 64 bits of nanoseconds', /FERROLT_LIMITS_SHUTDOWN_TIMEOUT \(literal\) = "3000000h" is not a duration/,
      (all) => { container(owner(all)).env.push({ name: 'FERROLT_LIMITS_SHUTDOWN_TIMEOUT', value: '3000000h' }); }],
    ['an integer in words', /FERROLT_SNAPSHOT_WORKERS_PER_COLLECTION .* = "eight" is not a decimal integer/,
      (all) => { configMap(all).FERROLT_SNAPSHOT_WORKERS_PER_COLLECTION = 'eight'; }],
    ['an integer that reads as octal', /FERROLT_SNAPSHOT_WORKERS_PER_COLLECTION .* = "010" is not a decimal integer/,
      (all) => { configMap(all).FERROLT_SNAPSHOT_WORKERS_PER_COLLECTION = '010'; }],
    ['a fraction for an integer', /FERROLT_SNAPSHOT_WORKERS_PER_COLLECTION .* = "8.5" is not a decimal integer/,
      (all) => { configMap(all).FERROLT_SNAPSHOT_WORKERS_PER_COLLECTION = '8.5'; }],
    ['an integer past 64 bits', /FERROLT_SOURCE_CURSOR_BATCH_SIZE .* = "9223372036854775808" is not an integer within 64 bits/,
      (all) => { configMap(all).FERROLT_SOURCE_CURSOR_BATCH_SIZE = '9223372036854775808'; }],
    ['a boolean as yes', /FERROLT_OBSERVABILITY_METRICS_ENABLED .* = "yes" is not "true" or "false"/,
      (all) => { configMap(all).FERROLT_OBSERVABILITY_METRICS_ENABLED = 'yes'; }],
    ['a bad value through configMapKeyRef', /helpers container ferrolt: FERROLT_STREAM_BATCH_MAX_AGE \(configmap ferrolt-snapshot\/FERROLT_RUN_ID\) = "shop-2024" is not a duration/,
      (all) => {
        container(helpers(all)).env.push({
          name: 'FERROLT_STREAM_BATCH_MAX_AGE', valueFrom: { configMapKeyRef: { name: 'ferrolt-snapshot', key: 'FERROLT_RUN_ID' } },
        });
      }],
  ];
  for (const [what, expected, breakIt] of cases) {
    const all = docs();
    breakIt(all);
    const problems = optionEnvProblems(all, options);
    assert.ok(problems.some((p) => expected.test(p)), `${what}: expected ${expected}, got ${JSON.stringify(problems)}`);
  }
});
