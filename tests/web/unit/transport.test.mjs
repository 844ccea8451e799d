// How the client finds the agent and tells its failures apart, against a stand-in for fetch.

import assert from "node:assert/strict";
import { test } from "node:test";

import { QuillorClient } from "../../../web/quillor.js";
import { fakeFetch, networkError, permissions } from "./fake_agent.mjs";

const HTTPS = "https://127.0.0.1:7756";
const HTTP = "http://127.0.0.1:7755";
const CERTS = { status: 200, body: '{"CertificateList":[]}' };

/** An agent that listens on the given bases; probes get 404, commands `answer`. */
function agentAt(bases, answer = CERTS) {
    return ({ url }) => {
        if (!bases.some((base) => url.startsWith(base + "/"))) throw networkError();
        return url.endsWith("/") ? { status: 404 } : answer;
    };
}

test("the agent is looked for over HTTPS first, then HTTP, and remembered", async () => {
    const cases = [
        [[HTTPS, HTTP], HTTPS],
        [[HTTP], HTTP],
    ];
    for (const [bases, expected] of cases) {
        const fake = fakeFetch(agentAt(bases));
        const client = new QuillorClient({ fetch: fake.fetch, permissions: null });
        await client.listCertificates();
        await client.listCertificates();
        assert.equal(client.endpoint, expected);
        const commands = fake.calls.filter((call) => call.url.endsWith("/GETCERTS"));
        assert.deepEqual(
            commands.map((call) => call.url),
            [expected + "/GETCERTS", expected + "/GETCERTS"],
        );
        // One search only: the second command goes straight to the remembered address.
        assert.equal(
            fake.calls.filter((call) => call.url.endsWith("/") && call.mode === "cors").length,
            bases.length === 2 ? 1 : 2,
        );
    }
});

test("ports and the order of schemes can be changed", async () => {
    const fake = fakeFetch(agentAt(["http://127.0.0.1:9001"]));
    const client = new QuillorClient({
        fetch: fake.fetch,
        permissions: null,
        httpsPort: 9000,
        httpPort: 9001,
        schemes: ["http", "https"],
    });
    assert.deepEqual(client.candidates(), ["http://127.0.0.1:9001", "https://127.0.0.1:9000"]);
    assert.deepEqual(await client.findAgent(), { url: "http://127.0.0.1:9001", tls: false });
});

test("when nothing answers, a denied loopback permission tells a blocked page from a stopped agent", async () => {
    const cases = [
        [permissions("denied"), "local-network-blocked"],
        [permissions("prompt"), "agent-not-running"],
        [permissions("granted"), "agent-not-running"],
        [
            {
                query: async () => {
                    throw new TypeError("unknown permission");
                },
            },
            "agent-not-running",
        ],
        [null, "agent-not-running"],
    ];
    for (const [perms, code] of cases) {
        const fake = fakeFetch(agentAt([]));
        const client = new QuillorClient({ fetch: fake.fetch, permissions: perms });
        const error = await client.listCertificates().catch((e) => e);
        assert.equal(error.code, code);
        assert.deepEqual(error.urls, [HTTPS, HTTP]);
        assert.equal(client.endpoint, null);
        assert.equal(fake.calls.filter((call) => call.url.endsWith("/GETCERTS")).length, 0);
    }
});

test("an agent that answers only opaque requests refuses this origin", async () => {
    // A browser cannot read a 403 without access-control headers: the readable probe fails, the
    // opaque one gets through.
    const fake = fakeFetch(({ mode }) => {
        if (mode === "cors") throw networkError();
        return { status: 403 };
    });
    const client = new QuillorClient({ fetch: fake.fetch, permissions: permissions("denied") });
    const error = await client.listCertificates().catch((e) => e);
    assert.equal(error.code, "origin-not-allowed");
    assert.equal(error.url, HTTPS);
    assert.match(error.message, /^Origin not allowed: .*ask the operator to allow this site$/);
    // A readable 403 (outside browsers) says the same, already while looking for the agent.
    const readable = new QuillorClient({ fetch: fakeFetch(() => ({ status: 403 })).fetch, permissions: null });
    assert.equal((await readable.findAgent().catch((e) => e)).code, "origin-not-allowed");
    assert.equal(readable.endpoint, null);
});

test("a connection that breaks during a command is not sent again", async () => {
    const cases = [
        // The agent is still there: the connection broke.
        [
            (call) => {
                if (call.url.endsWith("/SIGNSTRING")) throw networkError();
                return { status: 404 };
            },
            "connection-failed",
        ],
        // The agent went away.
        [
            (call, fake) => {
                if (call.url.endsWith("/SIGNSTRING") || fake.calls.some((c) => c.url.endsWith("/SIGNSTRING")))
                    throw networkError();
                return { status: 404 };
            },
            "agent-not-running",
        ],
    ];
    for (const [behaviour, code] of cases) {
        const fake = fakeFetch((call) => behaviour(call, fake));
        const client = new QuillorClient({ fetch: fake.fetch, permissions: null });
        const error = await client.signText({ certificateId: "id", text: "t" }).catch((e) => e);
        assert.equal(error.code, code);
        assert.equal(fake.calls.filter((call) => call.url.endsWith("/SIGNSTRING")).length, 1);
    }
});

test("a request without an answer ends in a time-out, a cancelled one in the caller's abort", async () => {
    const fake = fakeFetch(({ url }) => (url.endsWith("/") ? { status: 404 } : "hang"));
    const client = new QuillorClient({ fetch: fake.fetch, permissions: null, timeout: 50 });
    const error = await client.listCertificates().catch((e) => e);
    assert.equal(error.code, "timeout");
    assert.equal(error.url, HTTPS + "/GETCERTS");

    const controller = new AbortController();
    const pending = client.listCertificates({ signal: controller.signal, timeout: 60000 });
    setTimeout(() => controller.abort(), 10);
    const aborted = await pending.catch((e) => e);
    assert.equal(aborted.name, "AbortError");
    assert.equal(aborted.code, 20); // the DOMException's, not one of the client's
});

test("file signing reports reading progress over all files, then signing, then done", async () => {
    const list = {
        status: 200,
        body: JSON.stringify({ SignatureInfo: { SignaturesBase64List: "80!!!AQID@!@!@!80!!!AQID" } }),
    };
    const fake = fakeFetch(agentAt([HTTPS], list));
    const client = new QuillorClient({ fetch: fake.fetch, permissions: null });
    const big = new Uint8Array(7 * 1024 * 1024).fill(65); // three chunks
    const events = [];
    const signatures = await client.signFiles({
        certificateId: "id",
        password: "p",
        files: [new Blob([big]), new Blob(["xyz"])],
        onProgress: (event) => events.push(event),
    });
    assert.equal(signatures.length, 2);
    const reading = events.filter((event) => event.phase === "reading");
    assert.deepEqual(
        reading.map((event) => [event.file, event.loaded]),
        [
            [0, 3145728],
            [0, 6291456],
            [0, 7340032],
            [1, 7340035],
        ],
    );
    assert.ok(reading.every((event) => event.total === 7340035));
    assert.deepEqual(
        events.slice(reading.length).map((event) => event.phase),
        ["signing", "done"],
    );
    // The body is the Base64 of every byte, as if encoded in one piece.
    const sent = fake.calls.find((call) => call.url.endsWith("/SIGNFILEARRAY")).body;
    const expected = Buffer.from(big).toString("base64") + "@!@!@!" + Buffer.from("xyz").toString("base64");
    assert.equal(sent, "IDCERT=id~a7d@PASSWORD=p~a7d@STRING=" + expected + "~a7d@TIMESTAMP=");
});
