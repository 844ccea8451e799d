// What the client sends: the bodies of every command, TIMESTAMP and Base64.

import assert from "node:assert/strict";
import { test } from "node:test";

import { QuillorClient, base64Decode, base64Encode, buildParams, formatTimestamp } from "../../../web/quillor.js";
import { fakeFetch } from "./fake_agent.mjs";

const SIGNATURE = "80!!!MAMCAQE="; // any Base64 will do for the answer

/** A client whose agent answers every command with `answer` and the probe with 404. */
function recordingClient(answer) {
    const fake = fakeFetch(({ url }) =>
        url.endsWith("/") ? { status: 404 } : { status: 200, body: JSON.stringify(answer) },
    );
    const client = new QuillorClient({ fetch: fake.fetch, permissions: null });
    const sent = () => fake.calls.filter((call) => !call.url.endsWith("/"));
    return { client, sent };
}

test("every command sends its NAME=value lines joined by ~a7d@ to its own path", async () => {
    const one = { SignatureInfo: { SignatureBase64: SIGNATURE } };
    const two = { SignatureInfo: { SignaturesBase64List: SIGNATURE + "@!@!@!" + SIGNATURE } };
    const id = "\\\\.\\Quillor Software CSP\\key";
    const noon = new Date(2024, 11, 14, 12, 0, 0);
    const cases = [
        [
            "SIGNSTRING",
            one,
            (c) => c.signText({ certificateId: id, password: "p=1&x", text: "Текст + 100%", timestamp: noon }),
            `IDCERT=${id}~a7d@PASSWORD=p=1&x~a7d@STRING=Текст + 100%~a7d@TIMESTAMP=45640,5`,
        ],
        [
            "SIGNSTRING",
            one,
            (c) => c.signText({ certificateId: id, text: "a" }),
            `IDCERT=${id}~a7d@PASSWORD=~a7d@STRING=a~a7d@TIMESTAMP=`,
        ],
        [
            "SIGNSTRINGARRAY",
            two,
            (c) => c.signTexts({ certificateId: id, password: "p", texts: ["a", "б"] }),
            `IDCERT=${id}~a7d@PASSWORD=p~a7d@STRING=a@!@!@!б~a7d@TIMESTAMP=`,
        ],
        [
            "SIGNFILEARRAY",
            two,
            (c) =>
                c.signFiles({
                    certificateId: id,
                    password: "p",
                    files: [new Blob(["hello"]), new Uint8Array([0, 255])],
                    timestamp: noon,
                }),
            `IDCERT=${id}~a7d@PASSWORD=p~a7d@STRING=aGVsbG8=@!@!@!AP8=~a7d@TIMESTAMP=45640,5`,
        ],
        ["SIGNSTRINGIDCARD", one, (c) => c.signTextWithIdCard({ text: "x~y" }), "STRING=x~y"],
        ["SIGNSTRINGARRAYIDCARD", two, (c) => c.signTextsWithIdCard({ texts: ["a", "b"] }), "STRING=a@!@!@!b"],
        [
            "SIGNFILEARRAYIDCARD",
            two,
            (c) => c.signFilesWithIdCard({ files: [new Blob(["a"]), new Blob(["bc"])] }),
            "STRING=YQ==@!@!@!YmM=",
        ],
        ["GETCERTS", { CertificateList: [] }, (c) => c.listCertificates(), ""],
        [
            "CHECKCRYPTOSERVICE",
            { CryptoServiceState: "True", CryptoServiceMessage: "" },
            (c) => c.checkCryptoService(),
            "",
        ],
        [
            "LOADATTRCERTIFICATE",
            {},
            (c) => c.loadAttributeCertificate({ certificate: new Uint8Array([1, 2, 3]) }),
            "ATTRCERTIFICATE=AQID",
        ],
        ["LOADATTRCERTIFICATE", {}, (c) => c.loadAttributeCertificate({ certificate: "AQID" }), "ATTRCERTIFICATE=AQID"],
        [
            "GENERATEKEYS",
            { CertificateRequest: "AQID", PublicKeyForSign: "s", PublicKeyForEncrypt: "e" },
            (c) => c.generateKeys({ subscriberData: "<Абонент/>" }),
            "STRING=<Абонент/>",
        ],
    ];
    for (const [command, answer, call, body] of cases) {
        const { client, sent } = recordingClient(answer);
        await call(client);
        assert.equal(sent().length, 1, command);
        const request = sent()[0];
        assert.equal(request.url, "https://127.0.0.1:7756/" + command);
        assert.equal(request.init.method, "POST");
        assert.equal(request.init.headers["Content-Type"], "application/x-www-form-urlencoded; charset=UTF-8");
        assert.equal(request.body, body, command);
    }
});

test("values the agent would cut or split are refused before anything is sent", async () => {
    const { client, sent } = recordingClient({});
    const id = "\\\\.\\P\\k";
    const refusals = [
        () => client.signText({ certificateId: id, password: "a~a7d@b", text: "t" }),
        () => client.signText({ certificateId: id, text: "a~a7d@b" }),
        () => client.signText({ certificateId: id, text: "" }),
        () => client.signText({ certificateId: "", text: "t" }),
        () => client.signText({ certificateId: id, text: 5 }),
        () => client.signTexts({ certificateId: id, texts: ["a", "b@!@!@!c"] }),
        () => client.signTexts({ certificateId: id, texts: ["a", ""] }),
        () => client.signTexts({ certificateId: id, texts: [] }),
        () => client.signFiles({ certificateId: id, files: [new Blob(["a"]), new Blob([])] }),
        () => client.signFiles({ certificateId: id, files: ["not a file"] }),
        () => client.signFilesWithIdCard({ files: [] }),
        () => client.generateKeys({ subscriberData: "" }),
        () => client.signText({ certificateId: id, text: "t", timestamp: new Date(NaN) }),
        () => client.loadAttributeCertificate({ certificate: "" }),
    ];
    for (const refuse of refusals) {
        await assert.rejects(refuse, { code: "invalid-input" });
    }
    assert.equal(sent().length, 0);
    assert.match(await refusals[8]().catch((e) => e.message), /files\[1\] is empty/);
});

test("TIMESTAMP is the local date-time in days since 30.12.1899 with a decimal comma", () => {
    const cases = [
        [new Date(1899, 11, 31), "1"],
        [new Date(2024, 11, 14, 12, 0, 0), "45640,5"],
        [new Date(2024, 11, 14), "45640"],
        [new Date(2024, 2, 5, 14, 6, 8, 640), "45356,5876"],
        [new Date(2000, 0, 1, 0, 0, 0, 1), "36526,0000000116"], // a millisecond still shows
    ];
    for (const [date, text] of cases) {
        assert.equal(formatTimestamp(date), text);
    }
    assert.throws(() => formatTimestamp(new Date(1899, 11, 30, 12)), { code: "invalid-input" });
    assert.throws(() => formatTimestamp("45640,5"), { code: "invalid-input" });
});

test("TIMESTAMP keeps the wall-clock time across a daylight-saving change", () => {
    const saved = process.env.TZ;
    process.env.TZ = "Europe/Berlin";
    try {
        assert.equal(new Date(2024, 2, 31, 12).getTimezoneOffset(), -120); // the zone is in effect
        // 31.03.2024: clocks went from 02:00 to 03:00; 12:00 is still noon of that day.
        assert.equal(formatTimestamp(new Date(2024, 2, 31, 12, 0, 0)), "45382,5");
        assert.equal(formatTimestamp(new Date(2024, 2, 30, 12, 0, 0)), "45381,5");
    } finally {
        if (saved === undefined) delete process.env.TZ;
        else process.env.TZ = saved;
    }
});

test("Base64 matches Node's own for every length and refuses what is not Base64", () => {
    for (let length = 0; length < 70; ++length) {
        const bytes = new Uint8Array(length).map((_, i) => (i * 97 + length * 13) & 255);
        const expected = Buffer.from(bytes).toString("base64");
        assert.equal(base64Encode(bytes), expected);
        assert.deepEqual(base64Decode(expected), bytes);
    }
    for (const bad of ["A", "AB=C", "A===", "=AAA", "AA-_", "AAAA AAA", "AQ==AQ==", "Ж___", 7]) {
        assert.equal(base64Decode(bad), null, String(bad));
    }
});

test("buildParams writes absent values as empty and keeps every other character", () => {
    assert.equal(
        buildParams([
            ["A", undefined],
            ["B", null],
            ["C", "x=y&z%20+"],
        ]),
        "A=~a7d@B=~a7d@C=x=y&z%20+",
    );
    assert.throws(() => buildParams([["STRING", "~a7d@"]]), { code: "invalid-input" });
});
