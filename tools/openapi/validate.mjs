// Validates OpenAPI 3 documents: each document against the OpenAPI schema of its version, with
// every $ref resolved, and then the rules of the OpenAPI text that its schema cannot express
// (and that the library checks for Swagger 2 documents only): operationIds are unique, every
// security requirement names a declared scheme, every tag of an operation is declared.
// Prints one line per document and a closing count; exits non-zero when any document fails.
//
//   node validate.mjs docs/openapi.yaml
import SwaggerParser from "@apidevtools/swagger-parser";

const kMethods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];

// The rule violations of a parsed (not dereferenced) document.
function RuleErrors(api) {
  const errors = [];
  const schemes = new Set(Object.keys(api.components?.securitySchemes ?? {}));
  const tags = new Set((api.tags ?? []).map((t) => t.name));
  const seen = new Map();
  const checkSecurity = (where, requirements) => {
    for (const requirement of requirements ?? []) {
      for (const name of Object.keys(requirement)) {
        if (!schemes.has(name)) errors.push(`${where}: undeclared security scheme "${name}"`);
      }
    }
  };
  checkSecurity("security", api.security);
  for (const [path, item] of Object.entries(api.paths ?? {})) {
    for (const method of kMethods.filter((m) => m in item)) {
      const op = item[method];
      const where = `${method.toUpperCase()} ${path}`;
      if (op.operationId !== undefined) {
        if (seen.has(op.operationId)) {
          errors.push(`${where}: operationId "${op.operationId}" also used by ${seen.get(op.operationId)}`);
        }
        seen.set(op.operationId, where);
      }
      for (const tag of op.tags ?? []) {
        if (!tags.has(tag)) errors.push(`${where}: undeclared tag "${tag}"`);
      }
      checkSecurity(where, op.security);
    }
  }
  return errors;
}

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error("usage: node validate.mjs FILE...");
  process.exit(2);
}
let failed = 0;
for (const file of files) {
  try {
    // validate() dereferences its copy; the rules and the count read a fresh parse.
    await SwaggerParser.validate(file);
    const api = await SwaggerParser.parse(file);
    const errors = RuleErrors(api);
    if (errors.length > 0) throw new Error(`OpenAPI rules broken:\n  ${errors.join("\n  ")}`);
    const operations = Object.values(api.paths ?? {})
      .map((item) => kMethods.filter((m) => m in item).length)
      .reduce((a, b) => a + b, 0);
    console.log(`${file}: valid OpenAPI ${api.openapi}, ${operations} operations`);
  } catch (e) {
    console.error(`${file}: ${e.message}`);
    failed++;
  }
}
console.log(`${files.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
