// Checks the workflows named on the command line against GitHub's workflow
// schema (SchemaStore's, as @action-validator/core carries it) and against
// this project's rules: permissions and concurrency set for the workflow, a
// timeout-minutes on every job that runs steps, GitHub's actions at majors
// that run on Node 24, and no Visual Studio generator that the job's Windows
// image lacks. First it shows that both checks reject workflows that break
// them, so a passing run means something.
//
//   node check.mjs WORKFLOW.yml...
import { readFileSync } from "node:fs";
import { basename } from "node:path";
import { validateWorkflow } from "@action-validator/core";
import { parse, stringify } from "yaml";

// Permissions GitHub added after the schema that @action-validator/core 0.6.0
// (its newest) carries: taken out before the schema check, which would
// otherwise refuse them. GitHub's own list (workflow-v1.0.json of
// @actions/workflow-parser) has them.
const newerPermissions = ["attestations"];

function withoutNewerPermissions(text) {
  const workflow = parse(text);
  const scopes = [workflow, ...Object.values(workflow?.jobs ?? {})];
  for (const scope of scopes)
    if (typeof scope?.permissions === "object")
      for (const name of newerPermissions) delete scope.permissions[name];
  return stringify(workflow);
}

function schemaErrors(text) {
  return validateWorkflow(withoutNewerPermissions(text)).errors.map((e) => `${e.path ?? ""} ${e.title}: ${e.detail ?? ""}`.trim());
}

// The first major of each of GitHub's actions whose runtime is Node 24: the
// runners force older majors' Node 20 onto Node 24, with a warning each run.
const node24Majors = {
  "actions/checkout": 5,
  "actions/setup-node": 5,
  "actions/upload-artifact": 6,
  "actions/download-artifact": 7,
  "actions/attest": 4,
};

// Generators of Visual Studio versions that a Windows image no longer has:
// since June 2026 windows-2025 carries Visual Studio 2026 only.
const missingGenerators = { "windows-2025": ["Visual Studio 17 2022"] };

function ruleErrors(text) {
  const workflow = parse(text);
  const errors = [];
  for (const key of ["permissions", "concurrency"])
    if (!(key in workflow)) errors.push(`no top-level ${key}`);
  for (const [name, job] of Object.entries(workflow.jobs ?? {})) {
    // A job that calls a reusable workflow has its jobs' timeouts.
    if (!("timeout-minutes" in job) && !("uses" in job)) errors.push(`job ${name} has no timeout-minutes`);
    for (const step of job.steps ?? []) {
      const [action, version] = (step.uses ?? "").split("@");
      // A major tag is judged; a commit's hash is the pinner's to keep current.
      const major = /^v(\d+)/.exec(version ?? "")?.[1];
      if (action in node24Majors && major !== undefined && Number(major) < node24Majors[action])
        errors.push(`job ${name}: ${step.uses} runs on Node 20 (v${node24Majors[action]} or later runs on Node 24)`);
      for (const generator of missingGenerators[job["runs-on"]] ?? [])
        if ((step.run ?? "").includes(generator))
          errors.push(`job ${name}: ${job["runs-on"]} has no "${generator}"`);
    }
  }
  return errors;
}

const good = `
on: push
permissions: {}
concurrency: { group: x, cancel-in-progress: true }
jobs:
  a:
    runs-on: ubuntu-24.04
    timeout-minutes: 5
    steps:
      - uses: actions/checkout@v6
      - run: echo ok
`;
const broken = [
  ["a misspelt job key", good.replace("runs-on", "runs_on"), schemaErrors],
  ["a step with neither run nor uses", good.replace("- run: echo ok", "- name: nothing"), schemaErrors],
  ["no trigger", good.replace("on: push", ""), schemaErrors],
  ["an unknown permission", good.replace("permissions: {}", "permissions: { everything: write }"), schemaErrors],
  ["no timeout", good.replace("timeout-minutes: 5", ""), ruleErrors],
  ["no permissions", good.replace("permissions: {}", ""), ruleErrors],
  ["no concurrency", good.replace(/concurrency:.*\n/, ""), ruleErrors],
  ["an action on Node 20", good.replace("- run: echo ok", "- uses: actions/checkout@v4"), ruleErrors],
  [
    "Visual Studio 2022 asked of windows-2025",
    good.replace("ubuntu-24.04", "windows-2025").replace("echo ok", 'cmake -S . -B build -G "Visual Studio 17 2022"'),
    ruleErrors,
  ],
];
let failed = false;
const goodErrors = [...schemaErrors(good), ...ruleErrors(good)];
if (goodErrors.length > 0) {
  console.log(`FAIL: the checker rejects a sound workflow: ${goodErrors.join("; ")}`);
  failed = true;
}
for (const [what, text, check] of broken) {
  if (check(text).length === 0) {
    console.log(`FAIL: the checker accepts a workflow with ${what}`);
    failed = true;
  }
}

for (const file of process.argv.slice(2)) {
  const text = readFileSync(file, "utf8");
  const errors = [...schemaErrors(text), ...ruleErrors(text)];
  if (errors.length > 0) {
    console.log(`FAIL: ${basename(file)}:\n  ${errors.join("\n  ")}`);
    failed = true;
  } else {
    console.log(`${basename(file)}: valid`);
  }
}
process.exit(failed ? 1 : 0);
