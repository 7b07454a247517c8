// Checks the workflows named on the command line against GitHub's workflow
// schema (SchemaStore's, as @action-validator/core carries it) and against
// this project's rules: permissions and concurrency set for the workflow, a
// timeout-minutes on every job. First it shows that both checks reject
// workflows that break them, so a passing run means something.
//
//   node check.mjs WORKFLOW.yml...
import { readFileSync } from "node:fs";
import { basename } from "node:path";
import { validateWorkflow } from "@action-validator/core";
import { parse } from "yaml";

function schemaErrors(text) {
  return validateWorkflow(text).errors.map((e) => `${e.path ?? ""} ${e.title}: ${e.detail ?? ""}`.trim());
}

function ruleErrors(text) {
  const workflow = parse(text);
  const errors = [];
  for (const key of ["permissions", "concurrency"])
    if (!(key in workflow)) errors.push(`no top-level ${key}`);
  for (const [name, job] of Object.entries(workflow.jobs ?? {}))
    if (!("timeout-minutes" in job)) errors.push(`job ${name} has no timeout-minutes`);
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
