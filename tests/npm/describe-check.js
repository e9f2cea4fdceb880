// Checks service descriptions and the texts exchanged against them.
//
//   node describe-check.js openrpc DOC.json
//       the OpenRPC document is valid and its references resolve
//   node describe-check.js openrpc-strict DOC.json
//       every schema of the OpenRPC document compiles with ajv in strict mode
//       (JSON Schema keywords only), as OpenRPC tools use it
//   node describe-check.js instances DOC.json CHECKS.json
//       CHECKS: [{"label", "schema": component name, "instance": value}]
//   node describe-check.js exchanges DOC.json EXCHANGES.json SERVICE_PATH
//       EXCHANGES: [{"tool": "curl"|"call", "args": [...], "out", "status"}]:
//       every JSON request body and every JSON answer is checked against the
//       input, output or fault schema the OpenAPI document gives its action
//
// Prints what failed and exits 1; prints a count of checked texts otherwise.
"use strict";
const fs = require("fs");
const Ajv2020 = require("ajv/dist/2020").default;
const addFormats = require("ajv-formats").default;

function load(file) {
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

// One validator per component schema of the document.
function validators(doc) {
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  const id = "https://describe.invalid/doc.json";
  ajv.addSchema(Object.assign({}, doc, { $id: id }));
  const cache = new Map();
  return (name) => {
    if (!cache.has(name)) cache.set(name, ajv.getSchema(id + "#/components/schemas/" + name));
    return cache.get(name);
  };
}

function refName(schema) {
  const ref = schema && schema.$ref;
  return ref ? ref.slice(ref.lastIndexOf("/") + 1) : null;
}

let failures = 0;
let checked = 0;
function check(validate, name, label, instance) {
  const v = validate(name);
  if (!v) {
    console.error(`${label}: no schema ${name}`);
    failures++;
    return;
  }
  checked++;
  if (!v(instance)) {
    failures++;
    console.error(`${label}: not a valid ${name}: ${JSON.stringify(v.errors)}\n  ${JSON.stringify(instance)}`);
  }
}

async function openrpc(file) {
  const utils = require("@open-rpc/schema-utils-js");
  const doc = load(file);
  const valid = utils.validateOpenRPCDocument(doc);
  if (valid !== true) {
    console.error(JSON.stringify(valid, null, 1));
    process.exit(1);
  }
  const parsed = await utils.parseOpenRPCDocument(doc);
  console.log(`valid OpenRPC document: ${parsed.methods.length} methods`);
}

// JSON Schema draft 7, which OpenRPC 1.3 schemas are, without any keyword
// of another vocabulary.
function openrpcStrict(file) {
  const Ajv = require("ajv").default;
  const doc = load(file);
  const ajv = new Ajv({ strict: true, allErrors: true });
  addFormats(ajv);
  // The document holds the schemas; only its components are a schema's place.
  ajv.addKeyword({ keyword: "components" });
  const id = "https://describe.invalid/openrpc.json";
  ajv.addSchema({ $id: id, components: doc.components || {} });
  const compile = (label, pointer) => {
    checked++;
    try {
      ajv.compile({ $ref: id + "#" + pointer });
    } catch (e) {
      failures++;
      console.error(`${label}: ${e.message}`);
    }
  };
  for (const name of Object.keys((doc.components && doc.components.schemas) || {}))
    compile(`schema ${name}`, "/components/schemas/" + name.replace(/~/g, "~0").replace(/\//g, "~1"));
  for (const m of doc.methods || []) {
    for (const p of m.params || []) {
      checked++;
      try {
        ajv.compile(Object.assign({ $id: id + "/" + m.name + "/" + p.name }, rebase(p.schema, id)));
      } catch (e) {
        failures++;
        console.error(`${m.name}(${p.name}): ${e.message}`);
      }
    }
    if (m.result && m.result.schema) {
      checked++;
      try {
        ajv.compile(Object.assign({ $id: id + "/" + m.name + "/result" }, rebase(m.result.schema, id)));
      } catch (e) {
        failures++;
        console.error(`${m.name} result: ${e.message}`);
      }
    }
  }
}

// A copy of schema whose local references point into the document at id.
function rebase(schema, id) {
  return JSON.parse(JSON.stringify(schema), (k, v) =>
    k === "$ref" && typeof v === "string" && v.startsWith("#") ? id + v : v);
}

function instances(docFile, checksFile) {
  const validate = validators(load(docFile));
  for (const c of load(checksFile)) check(validate, c.schema, c.label, c.instance);
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return undefined;
  }
}

// Options of apiutil-call that take a value.
const kCallValued = new Set(["--timeout", "-t", "--socket", "-S", "--url-path", "-P", "--format",
                             "-f", "--namespace", "-n", "--data", "-d", "--api-version"]);

function exchanges(docFile, exchangesFile, servicePath) {
  const doc = load(docFile);
  const validate = validators(doc);
  const actions = new Map(); // action name -> {input, output, path, responses}
  // The record of a JSON body or answer: the schema's reference, or the
  // first of the ones it allows (the record before its envelope).
  const record = (schema) => refName(schema && !schema.$ref && schema.anyOf ? schema.anyOf[0] : schema);
  for (const [p, item] of Object.entries(doc.paths || {})) {
    const post = item.post;
    if (!post) continue;
    const json = (holder) => record(holder && holder.content && holder.content["application/json"] &&
                                    holder.content["application/json"].schema);
    actions.set(post.summary, { input: json(post.requestBody), output: json(post.responses["200"]),
                                path: p, responses: post.responses });
  }
  // Validates against the whole schema an answer of status code has (an
  // envelope included).
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  const docId = "https://describe.invalid/answers.json";
  ajv.addSchema(Object.assign({}, doc, { $id: docId }));
  const pointer = (s) => s.replace(/~/g, "~0").replace(/\//g, "~1");
  const checkAnswer = (known, code, label, instance) => {
    checked++;
    const v = ajv.getSchema(docId + "#/paths/" + pointer(known.path) + "/post/responses/" + code +
                            "/content/application~1json/schema");
    if (!v) {
      failures++;
      console.error(`${label}: no ${code} JSON answer documented`);
    } else if (!v(instance)) {
      failures++;
      console.error(`${label}: not a documented ${code} answer: ${JSON.stringify(v.errors)}\n  ${JSON.stringify(instance)}`);
    }
  };
  const fault = "api__APIFault";
  const bareAction = (name) => (name && name.includes(":") ? name.slice(name.indexOf(":") + 1) : name);

  for (const [n, x] of load(exchangesFile).entries()) {
    const label = `${x.tool} #${n} ${x.args.join(" ").slice(0, 200)}`;
    let action = null, body = null, answer = x.out, status = 0, type = "application/json";
    let format = null, typeKnown = false;
    if (x.tool === "curl") {
      const url = x.args.find((a) => a.startsWith("http://"));
      if (!url) continue;
      const u = new URL(url);
      format = (u.searchParams.get("format") || "").toLowerCase() || null;
      if (u.pathname.endsWith(".json")) continue; // the descriptions themselves
      if (u.pathname.startsWith(servicePath + "/")) action = u.pathname.slice(servicePath.length + 1);
      if (!action && u.searchParams.get("action")) action = u.searchParams.get("action");
      for (let i = 0; i + 1 < x.args.length; i++)
        if (["-d", "--data", "--data-binary", "--data-raw"].includes(x.args[i])) body = x.args[i + 1];
      if (x.args.includes("-w")) {
        const nl = answer.lastIndexOf("\n");
        const tail = answer.slice(nl + 1);
        answer = answer.slice(0, nl);
        status = parseInt(tail, 10);
        typeKnown = tail.includes(" ");
        type = tail.slice(tail.indexOf(" ") + 1);
      }
    } else {
      const positional = [];
      for (let i = 1; i < x.args.length; i++) {
        const a = x.args[i];
        if (kCallValued.has(a)) {
          if (a === "-f" || a === "--format") format = x.args[i + 1].toLowerCase();
          i++;
        } else if (a.startsWith("--format=")) {
          format = a.slice(9).toLowerCase();
        } else if (a === "--list" || a === "--describe") {
          positional.length = 0;
          positional.push(null, null, null);
          break;
        } else if (!a.startsWith("-")) {
          positional.push(a);
        }
      }
      if (positional[0] === null || x.status !== 0) continue;
      if (positional.length > 1 && !positional[1].includes("=")) action = positional[1];
      format = format || "json";
    }

    const request = body !== null && /^\s*\{/.test(body) ? parseJson(body) : undefined;
    let input = request;
    if (request && typeof request === "object") {
      if ("jsonrpc" in request || "apiVersion" in request) {
        action = action || bareAction(request.method);
        input = request.params;
      } else if (!action && Object.keys(request).length === 1) {
        action = bareAction(Object.keys(request)[0]);
        input = request[Object.keys(request)[0]];
      }
    }
    const known = actions.get(bareAction(action));
    if (known && input !== undefined && known.input) check(validate, known.input, label + " (request)", input);

    // Every answer comes in a content type the document lists for its status.
    if (known && status >= 200 && typeKnown) {
      const bare = type.split(";")[0].trim();
      const listed = known.responses[String(status)];
      checked++;
      if (!listed || !listed.content || !(bare in listed.content)) {
        failures++;
        console.error(`${label}: a ${status} answer in ${bare} is not documented`);
      }
    }

    if (!type.startsWith("application/json")) continue;
    const reply = /^\s*[\{\[]/.test(answer) ? parseJson(answer) : undefined;
    if (reply === undefined || reply === null || typeof reply !== "object") continue;
    if ("jsonrpc" in reply) {
      if (reply.error && reply.error.data) check(validate, fault, label + " (error data)", reply.error.data);
      else if (known && known.output && "result" in reply) check(validate, known.output, label + " (result)", reply.result);
      continue;
    }
    if ("apiVersion" in reply) {
      // The Google-JSON envelope, as the answer of its status.
      if (known) checkAnswer(known, "error" in reply ? "400" : "200", label + " (envelope)", reply);
      continue;
    }
    if ("Fault" in reply || status === 400) {
      check(validate, fault, label + " (fault)", reply);
      continue;
    }
    if (format && format !== "json") continue;
    if (known && known.output) check(validate, known.output, label + " (answer)", reply);
  }
}

(async () => {
  const [mode, ...rest] = process.argv.slice(2);
  if (mode === "openrpc") return openrpc(rest[0]);
  if (mode === "openrpc-strict") openrpcStrict(rest[0]);
  else if (mode === "instances") instances(rest[0], rest[1]);
  else if (mode === "exchanges") exchanges(rest[0], rest[1], rest[2]);
  else {
    console.error("usage: describe-check.js openrpc|openrpc-strict|instances|exchanges ...");
    process.exit(2);
  }
  if (failures) {
    console.error(`${failures} of ${checked} checks failed`);
    process.exit(1);
  }
  console.log(`checked ${checked}`);
})().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
