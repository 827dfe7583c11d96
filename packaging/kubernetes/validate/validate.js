// Checks the Kubernetes manifests of packaging/kubernetes/ offline:
//
//   node validate.js DIR
//
// Every object in DIR's *.yaml files (kustomization.yaml aside) is checked
// against the Kubernetes API's own JSON schemas (kubernetes-models), and
// the objects against each other and the image: that the replicas equal
// CORVANED_SHARDS, that the pod's ordinal reaches the entrypoint, that the
// Secret is mounted at the image's working directory and the check-list as
// a directory that --infile names, that probes and scrape annotations name
// the --metrics port, that the pod stops within its grace and runs
// unprivileged, that Services select the pods, and that the kustomization
// lists every file.
//
// Before that it checks itself: broken copies of the manifests (a table
// below) must each be refused with the error the case names, so that a
// check that quietly stopped working fails the run too.
//
// Prints one line per problem; exits 0 when there is none, 1 otherwise.
"use strict";

const fs = require("fs");
const path = require("path");
const YAML = require("yaml");
const { StatefulSet } = require("kubernetes-models/apps/v1");
const { ConfigMap, Secret, Service } = require("kubernetes-models/v1");

const MODELS = {
  "apps/v1/StatefulSet": StatefulSet,
  "v1/ConfigMap": ConfigMap,
  "v1/Secret": Secret,
  "v1/Service": Service,
};
// What the image (scripts/image) fixes.
const IMAGE_WORKDIR = "/var/lib/corvane";
const IMAGE_UID = 10001;
const POD_INDEX_PATH = "metadata.labels['apps.kubernetes.io/pod-index']";

// Kubernetes reads YAML 1.1 (an octal 0440 is 288), so this does too.
function read_manifests(dir) {
  const files = {};
  for (const name of fs.readdirSync(dir).sort()) {
    if (!name.endsWith(".yaml")) continue;
    const text = fs.readFileSync(path.join(dir, name), "utf8");
    files[name] = YAML.parseAllDocuments(text, { version: "1.1" }).map(
      (doc) => {
        if (doc.errors.length) {
          throw new Error(`${name}: ${doc.errors[0].message}`);
        }
        return doc.toJS();
      },
    );
  }
  return files;
}

function option(args, name, fallback) {
  const at = args.lastIndexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
}

function matches(selector, labels) {
  return Object.entries(selector || {}).every(([k, v]) => labels[k] === v);
}

// The problems found in one set of manifests (file name -> objects).
function problems(files) {
  const found = [];
  const objects = [];
  for (const [file, docs] of Object.entries(files)) {
    if (file === "kustomization.yaml") continue;
    docs.forEach((obj, i) => {
      const where = `${file}[${i}] ${obj?.kind}/${obj?.metadata?.name}`;
      const Model = MODELS[`${obj?.apiVersion}/${obj?.kind}`];
      if (!Model) {
        found.push(`${where}: no schema known for ${obj?.apiVersion} ${obj?.kind}`);
        return;
      }
      try {
        new Model(obj).validate();
      } catch (e) {
        found.push(`${where}: ${e.message}`);
      }
      objects.push({ file, obj });
    });
  }
  const of_kind = (kind) =>
    objects.filter((o) => o.obj.kind === kind).map((o) => o.obj);
  const sets = of_kind("StatefulSet");
  if (sets.length !== 1) {
    found.push(`${sets.length} StatefulSets, expected one`);
    return found;
  }
  const set = sets[0];
  const pod = set.spec?.template?.spec ?? {};
  const labels = set.spec?.template?.metadata?.labels ?? {};
  const container = (pod.containers ?? [])[0] ?? {};
  const args = (container.args ?? []).map(String);
  const env = Object.fromEntries(
    (container.env ?? []).map((e) => [e.name, e]),
  );
  const check = (ok, text) => ok || found.push(`StatefulSet ${set.metadata?.name}: ${text}`);

  // The shards: N, and K from the ordinal.
  const shards = env.CORVANED_SHARDS?.value;
  check(
    shards !== undefined && String(set.spec?.replicas) === String(shards),
    `replicas (${set.spec?.replicas}) differs from CORVANED_SHARDS (${shards})`,
  );
  check(
    env.CORVANED_POD_INDEX?.valueFrom?.fieldRef?.fieldPath === POD_INDEX_PATH,
    `CORVANED_POD_INDEX does not come from ${POD_INDEX_PATH}`,
  );
  check(
    env.CORVANED_POD_NAME?.valueFrom?.fieldRef?.fieldPath === "metadata.name",
    "CORVANED_POD_NAME does not come from metadata.name",
  );
  check(!args.includes("--shard"), "--shard in args: the entrypoint gives it");

  // No privilege.
  const sc = container.securityContext ?? {};
  check(pod.securityContext?.runAsNonRoot === true, "the pod's securityContext.runAsNonRoot is not true");
  check(
    pod.securityContext?.runAsUser === IMAGE_UID,
    `runAsUser is not the image's user ${IMAGE_UID}`,
  );
  check(sc.allowPrivilegeEscalation === false, "securityContext.allowPrivilegeEscalation is not false");
  check(sc.readOnlyRootFilesystem === true, "securityContext.readOnlyRootFilesystem is not true");
  check(
    (sc.capabilities?.drop ?? []).includes("ALL"),
    "securityContext.capabilities.drop does not hold ALL",
  );

  // Volumes: the Secret at the working directory, the check-list as a
  // directory that --infile names, from a ConfigMap that has it.
  const volumes = Object.fromEntries((pod.volumes ?? []).map((v) => [v.name, v]));
  const mounts = container.volumeMounts ?? [];
  const secret_mount = mounts.find((m) => volumes[m.name]?.secret);
  check(
    secret_mount?.mountPath === IMAGE_WORKDIR,
    `the Secret is not mounted at the working directory ${IMAGE_WORKDIR}`,
  );
  check(
    volumes[secret_mount?.name]?.secret?.defaultMode === 0o440,
    "the Secret's files are not mode 0440 (owner and fsGroup may read)",
  );
  check(pod.securityContext?.fsGroup === IMAGE_UID, `fsGroup is not ${IMAGE_UID}`);
  const infile = option(args, "--infile");
  const list_mount = mounts.find((m) => volumes[m.name]?.configMap);
  const list_dir = list_mount?.mountPath ?? "";
  check(
    list_mount && !list_mount.subPath && !list_mount.subPathExpr,
    "the check-list is mounted with a subPath, which never sees an update",
  );
  check(
    infile && path.posix.dirname(infile) === list_dir,
    `--infile ${infile} is not in the ConfigMap's directory ${list_dir}`,
  );
  const map = of_kind("ConfigMap").find(
    (m) => m.metadata?.name === volumes[list_mount?.name]?.configMap?.name,
  );
  check(
    map && infile && path.posix.basename(infile) in (map.data ?? {}),
    `no ConfigMap ${volumes[list_mount?.name]?.configMap?.name} with key ${infile && path.posix.basename(infile)}`,
  );
  const cacert = option(args, "--cacert");
  check(
    !cacert || path.posix.dirname(cacert) === IMAGE_WORKDIR,
    `--cacert ${cacert} is not in the Secret's directory`,
  );

  // Metrics: the port that --metrics opens, the probes, the scrape.
  const metrics = option(args, "--metrics", "");
  const metrics_port = Number(metrics.slice(metrics.lastIndexOf(":") + 1));
  const port = (container.ports ?? []).find((p) => p.name === "metrics");
  check(
    metrics.startsWith("0.0.0.0:") && port?.containerPort === metrics_port,
    `--metrics ${metrics} is not the container's port "metrics" on every address`,
  );
  for (const probe of ["livenessProbe", "readinessProbe"]) {
    const get = container[probe]?.httpGet;
    check(
      get?.path === "/healthz" &&
        (get?.port === "metrics" || get?.port === metrics_port),
      `${probe} does not ask /healthz on the metrics port`,
    );
  }

  // The orderly stop: the checks' grace, then the result stage's bound.
  const timeout = Number(option(args, "--timeout", "30"));
  const step = Math.min(Math.max(timeout, 1), 30);
  const stop = Math.min(Math.max(timeout, 0), 30) + 2 * step + 2;
  check(
    (pod.terminationGracePeriodSeconds ?? 30) > stop,
    `terminationGracePeriodSeconds (${pod.terminationGracePeriodSeconds}) is not above the daemon's longest orderly stop (${stop} s)`,
  );

  // Services.
  const services = of_kind("Service");
  const headless = services.find((s) => s.metadata?.name === set.spec?.serviceName);
  check(
    headless?.spec?.clusterIP === "None",
    `no headless Service ${set.spec?.serviceName}`,
  );
  check(matches(set.spec?.selector?.matchLabels, labels), "the selector misses the pods");
  for (const s of services) {
    if (!matches(s.spec?.selector, labels) || !s.spec?.selector) {
      found.push(`Service ${s.metadata?.name}: its selector misses the pods`);
    }
  }
  const scraped = services.filter(
    (s) => s.metadata?.annotations?.["prometheus.io/scrape"] === "true",
  );
  check(scraped.length === 1, `${scraped.length} Services are scraped, expected one`);
  for (const s of scraped) {
    const a = s.metadata.annotations;
    check(
      a["prometheus.io/port"] === String(metrics_port) &&
        a["prometheus.io/path"] === "/metrics",
      `Service ${s.metadata.name}: the scrape annotations do not name port ${metrics_port} and /metrics`,
    );
  }

  // The kustomization lists every manifest.
  const kustomization = (files["kustomization.yaml"] ?? [])[0];
  const listed = new Set(kustomization?.resources ?? []);
  for (const file of Object.keys(files)) {
    if (file !== "kustomization.yaml" && !listed.has(file)) {
      found.push(`kustomization.yaml does not list ${file}`);
    }
  }
  return found;
}

// Broken copies of the manifests, each with the problem it must show.
const BROKEN = [
  ["replicas as a string (schema)", (f) => { sts(f).spec.replicas = "two"; }, "spec/replicas must be integer"],
  ["a container without a name (schema)", (f) => { delete ctr(f).name; }, "must have required property name"],
  ["a port as text (schema)", (f) => { ctr(f).ports[0].containerPort = "9464"; }, "containerPort must be integer"],
  ["an unknown kind", (f) => { f["statefulset.yaml"].push({ apiVersion: "v1", kind: "Pdo" }); }, "no schema known"],
  ["replicas other than N", (f) => { sts(f).spec.replicas = 3; }, "differs from CORVANED_SHARDS"],
  ["the ordinal from elsewhere", (f) => { env(f, "CORVANED_POD_INDEX").valueFrom.fieldRef.fieldPath = "metadata.uid"; }, "CORVANED_POD_INDEX does not come"],
  ["a writable root", (f) => { ctr(f).securityContext.readOnlyRootFilesystem = false; }, "readOnlyRootFilesystem is not true"],
  ["a subPath check-list", (f) => { mount(f, "/etc/corvane/checklist").subPath = "checklist.json"; }, "with a subPath"],
  ["the Secret elsewhere", (f) => { mount(f, IMAGE_WORKDIR).mountPath = "/secrets"; }, "not mounted at the working directory"],
  ["a probe on another port", (f) => { ctr(f).livenessProbe.httpGet.port = 8080; }, "livenessProbe does not ask"],
  ["a short grace", (f) => { sts(f).spec.template.spec.terminationGracePeriodSeconds = 45; }, "not above the daemon's longest orderly stop (92 s)"],
  ["a Service for other pods", (f) => { f["services.yaml"][1].spec.selector = { app: "x" }; }, "its selector misses the pods"],
  ["a file the kustomization misses", (f) => { f["extra.yaml"] = []; }, "does not list extra.yaml"],
];
function sts(f) { return f["statefulset.yaml"][0]; }
function ctr(f) { return sts(f).spec.template.spec.containers[0]; }
function env(f, name) { return ctr(f).env.find((e) => e.name === name); }
function mount(f, at) { return ctr(f).volumeMounts.find((m) => m.mountPath === at); }

function main() {
  const dir = process.argv[2];
  if (!dir) {
    console.error("usage: node validate.js DIR");
    process.exit(2);
  }
  const files = read_manifests(dir);
  let failed = 0;
  for (const [what, breaks, expected] of BROKEN) {
    const copy = structuredClone(files);
    breaks(copy);
    const found = problems(copy);
    if (!found.some((p) => p.includes(expected))) {
      console.log(`validate: the check missed ${what}: wanted "${expected}", got ${JSON.stringify(found)}`);
      failed++;
    }
  }
  for (const p of problems(files)) {
    console.log(`validate: ${p}`);
    failed++;
  }
  if (failed) process.exit(1);
  const count = Object.values(files).flat().length;
  console.log(
    `validate: ${count} documents in ${dir} pass, and ${BROKEN.length} broken copies were refused`,
  );
}

main();
